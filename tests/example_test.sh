#!/usr/bin/env bash
# Builds examples/ against the installed tree, then mills the bundled board with its program and
# with kel mill, and demands the same report and the same file, byte for byte.
#   example_test.sh BUILD_DIR SOURCE_DIR CXX "CXXFLAGS"
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/examples" >/dev/null
cd "$work"
cp "$source/examples/board.png" board.png
"$work/examples/mill_board" board.png library.nc >library.txt 2>library.err
"$work/prefix/bin/kel" mill board.png command.nc --machine grbl --origin 0.5,0.5 >command.txt 2>command.err
cmp library.nc command.nc
sed 's/library\.nc/OUT/' library.txt >a.txt
sed 's/command\.nc/OUT/' command.txt >b.txt
cmp a.txt b.txt
cmp library.err command.err
[ -s library.nc ] || { echo "no file written"; exit 1; }
echo "example: same as kel mill ($(wc -l <library.nc) lines)"
