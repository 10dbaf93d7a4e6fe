#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build with all labels (unit, integration,
# oracle, slow), then the AArch64 kernels cross-built and run under qemu, then one clang tree
# under the address and undefined-behaviour sanitizers that runs the unit tests and those labelled
# sanitize and then the fuzz targets (libFuzzer) for a bounded time each, then the thread
# sanitizer build on the tests labelled concurrency. The sanitizer builds compile only the test
# programs they run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# Each stage's start with the seconds since the run began, so that slow stages show in the log.
stage() { echo "== $1 (at ${SECONDS} s)"; }

stage setup
"$here/scripts/setup.sh"

stage "release build and tests"
"$here/scripts/build.sh" "$here/build"
ctest --test-dir "$here/build" --output-on-failure --parallel "$jobs" --timeout 600

stage "aarch64 kernels"
# The NEON kernels against the portable ones, on an emulated AArch64 core: only the kernels, their
# logging, GoogleTest and the kernel test are cross-compiled.
cmake -S "$here" -B "$here/build-aarch64" -G Ninja -DTORV_KERNELS_ONLY=ON \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/aarch64-linux-gnu.cmake" >/dev/null
cmake --build "$here/build-aarch64" --parallel "$jobs" --target zr_kernels_test
ctest --test-dir "$here/build-aarch64" --output-on-failure --parallel "$jobs" --timeout 600

# Sanitizer trees: light optimisation and line tables keep the builds quick and the reports
# readable.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
                 -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTORV_BUILD_BENCH=OFF)

# Builds the test programs of the given labels in a sanitizer tree. Usage:
#   build_tests_of <tree> <sanitizer> <labels...> [-- <extra cmake arguments...>]
build_tests_of() {
  local tree=$1 sanitize=$2
  shift 2
  local labels=() extra=()
  while (($#)) && [ "$1" != -- ]; do labels+=("$1"); shift; done
  if (($#)); then shift; extra=("$@"); fi
  cmake -S "$here" -B "$tree" -G Ninja -DTORV_SANITIZE="$sanitize" "${sanitizer_flags[@]}" \
    "${extra[@]}" >/dev/null
  local targets=()
  for label in "${labels[@]}"; do
    mapfile -t -O "${#targets[@]}" targets < <(grep -v '^$' "$tree/tests/targets-$label.txt")
  done
  cmake --build "$tree" --parallel "$jobs" --target "${targets[@]}"
}

stage "address sanitizer and fuzz build and tests"
# The fuzz targets need clang and the address sanitizer; the unit and sanitize tests share their
# tree, so that the library is compiled once for both.
build_tests_of "$here/build-asan" address unit sanitize fuzz -- \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTORV_BUILD_FUZZ=ON
ctest --test-dir "$here/build-asan" --output-on-failure --parallel "$jobs" --timeout 600 \
  --label-regex 'unit|sanitize'
ctest --test-dir "$here/build-asan" --output-on-failure --parallel "$jobs" --label-regex 'fuzz'

stage "thread sanitizer build and tests"
build_tests_of "$here/build-tsan" thread concurrency
TSAN_OPTIONS="suppressions=$here/tests/tsan.supp" \
  ctest --test-dir "$here/build-tsan" --output-on-failure --parallel "$jobs" --timeout 600 \
  --label-regex 'concurrency'

stage done
