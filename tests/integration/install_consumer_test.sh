#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds an application against it twice: with
# find_package(torv) and with pkg-config. Usage: install_consumer_test.sh <build-dir> <scratch>
set -euo pipefail
build=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/app"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null

cat > "$scratch/app/main.c" <<'APP'
#include <torv.h>
int main(void) {
  torv_common_params_s params = torv_create_default_param();
  return params.top_k == 10 ? 0 : 1;
}
APP
cat > "$scratch/app/CMakeLists.txt" <<'APP'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(torv REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE torv::torv)
APP
cmake -S "$scratch/app" -B "$scratch/app/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  >/dev/null
cmake --build "$scratch/app/build" >/dev/null
libdir=$(dirname "$(find "$scratch/prefix" -name 'libtorv.so' | head -n 1)")
"$scratch/app/build/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -o "$scratch/app/consumer_pc" "$scratch/app/main.c" $(pkg-config --cflags --libs torv)
LD_LIBRARY_PATH="$libdir" "$scratch/app/consumer_pc"
echo "installed torv serves find_package and pkg-config"
