#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build with all labels, then the sanitizer
# builds (address and undefined behaviour on the unit tests, thread on the concurrency tests).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$here/scripts/setup.sh"

"$here/scripts/build.sh" "$here/build"
ctest --test-dir "$here/build" --output-on-failure --parallel "$jobs" --timeout 600

"$here/scripts/build.sh" "$here/build-asan" -DTORV_SANITIZE=address -DTORV_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$here/build-asan" --output-on-failure --parallel "$jobs" --timeout 600 \
  --label-regex 'unit|sanitize'

"$here/scripts/build.sh" "$here/build-tsan" -DTORV_SANITIZE=thread -DTORV_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS="suppressions=$here/tests/tsan.supp" \
  ctest --test-dir "$here/build-tsan" --output-on-failure --parallel "$jobs" --timeout 600 \
  --label-regex 'concurrency'
