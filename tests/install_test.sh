#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds a consumer against it twice: as a CMake
# project with find_package(kel), and by hand with pkg-config.
#   install_test.sh BUILD_DIR SOURCE_DIR CXX "CXXFLAGS"
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for program in tolvar kel; do
  if [ -x "$build/$program" ] && [ ! -x "$work/prefix/bin/$program" ]; then echo "missing bin/$program"; exit 1; fi
done
if [ -x "$build/kel" ] && [ ! -f "$work/prefix/share/man/man1/kel.1" ]; then echo "missing the man page"; exit 1; fi
if [ -x "$build/kel" ] && [ ! -f "$work/prefix/share/kel/machines/grbl.toml" ]; then echo "missing the machine files"; exit 1; fi
if [ -x "$build/kel" ] && [ ! -f "$work/prefix/share/kel/presets/cutout.toml" ]; then echo "missing the presets"; exit 1; fi
if [ -x "$build/kel" ] && [ ! -f "$work/prefix/share/kel/tools/v-bit-0.1-30.toml" ]; then echo "missing the tool files"; exit 1; fi
for file in include/kel/kel.h lib/libkel.a lib/cmake/kel/kelConfig.cmake lib/pkgconfig/kel.pc; do
  [ -f "$work/prefix/$file" ] || { echo "missing $file"; exit 1; }
done
cmake -S "$source/tests/consumer_project" -B "$work/project" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/project" >/dev/null
"$work/project/consumer"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --exists kel
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags kel) \
  "$source/tests/consumer/main.cpp" -o "$work/by-hand" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --libs --static kel)
"$work/by-hand"
echo "installed tree: ok"
