#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over a fresh working corpus started from its seeds.
#
#   run_fuzz_target.sh <fuzzer> <work dir> <seconds> [--seeds <dir>] [--generate <program>]
#                      [--no-leak-check] -- [libFuzzer options...]
#
# The work directory keeps the corpus the run grew and any crashing input (crash-*, timeout-*,
# oom-*, leak-*), which is what a failing run leaves for a table row.
set -euo pipefail
fuzzer=$1
work_dir=$2
seconds=$3
shift 3

seed_dirs=()
leak_check=1
while (($#)); do
  case $1 in
    --seeds) seed_dirs+=("$2"); shift 2 ;;
    --generate)
      generated="$work_dir/generated-seeds"
      rm -rf "$generated"
      mkdir -p "$generated"
      "$2" "$generated"
      seed_dirs+=("$generated")
      shift 2
      ;;
    --no-leak-check) leak_check=0; shift ;;
    --) shift; break ;;
    *) echo "run_fuzz_target.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

corpus="$work_dir/corpus"
rm -rf "$corpus"
rm -f "$work_dir"/crash-* "$work_dir"/timeout-* "$work_dir"/oom-* "$work_dir"/leak-*
mkdir -p "$corpus"

ASAN_OPTIONS="detect_leaks=$leak_check:${ASAN_OPTIONS:-}" "$fuzzer" "$corpus" "${seed_dirs[@]}" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work_dir/" "$@"
