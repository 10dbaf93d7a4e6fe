#!/usr/bin/env bash
# Installs everything the project builds, tests and benchmarks with: Debian packages only, plus the
# npm packages the test oracles read. Idempotent and non-interactive; safe to re-run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates clang lld libclang-rt-14-dev
  libomp-dev
  libfmt-dev nlohmann-json3-dev libeigen3-dev
  libopencv-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  # The omni media tests make their sounds and videos with the ffmpeg command.
  ffmpeg
  libfftw3-dev libsamplerate0-dev
  libsentencepiece-dev libonig-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-aarch64-linux-gnu qemu-user-static googletest
  python3 python3-numpy python3-jinja2 python3-sentencepiece python3-opencv
  nodejs
  # The training road's smoke test: the dictionaries, PyTorch and the BLAS it should run on.
  python3-torch libopenblas0-pthread dict-foldoc dict-jargon
)

here=$(cd "$(dirname "$0")/.." && pwd)
# Some machines carry a Node.js build that bundles npm; Debian's own splits it into a package.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi
"$here/scripts/install_debian_packages.sh" "${packages[@]}" | sed 's/^/setup: /'

# The oracles' npm packages, reinstalled whenever the lock file changes.
reference="$here/tests/reference"
if [ -f "$reference/package-lock.json" ]; then
  lock_sum=$(sha256sum "$reference/package-lock.json" | cut -d' ' -f1)
  stamp="$reference/node_modules/.installed-lock-sha256"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
    echo "setup: installing the npm packages of tests/reference"
    (cd "$reference" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" >"$stamp"
  fi
fi
echo "setup: done"
