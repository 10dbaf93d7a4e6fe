#!/usr/bin/env bash
# Builds the pack reader fuzz target with clang (libFuzzer, address and undefined-behaviour
# sanitizers) in its own build tree and fuzzes for a bounded time from the seed packs.
#
#   tests/fuzz/run_pack_fuzz.sh <source dir> <work dir> [seconds]
#
# Exits 77 (skipped) when clang or its libFuzzer runtime is missing.
set -euo pipefail
source_dir=$1
work_dir=$2
seconds=${3:-25}

if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "pack fuzz: clang not found; skipped"
  exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "pack fuzz: clang has no libFuzzer runtime (libclang-rt-dev); skipped"
  exit 77
fi

mkdir -p "$work_dir"
build_dir="$work_dir/build"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DTORV_SANITIZE=address -DTORV_BUILD_FUZZ=ON -DTORV_BUILD_TOOLS=OFF -DTORV_BUILD_BENCH=OFF \
  >"$work_dir/configure.log"
cmake --build "$build_dir" --target pack_reader_fuzz pack_fuzz_seeds --parallel 2 \
  >"$work_dir/build.log"

corpus="$work_dir/corpus"
seeds="$work_dir/seeds"
rm -rf "$seeds"
mkdir -p "$corpus" "$seeds"
"$build_dir/tests/fuzz/pack_fuzz_seeds" "$seeds"

# Leaks are checked by the unit tests; here the runtime's never-freed singletons would be noise.
ASAN_OPTIONS=detect_leaks=0 "$build_dir/tests/fuzz/pack_reader_fuzz" "$corpus" "$seeds" \
  -dict="$source_dir/tests/fuzz/pack_reader.dict" -max_total_time="$seconds" -max_len=8192 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work_dir/"
