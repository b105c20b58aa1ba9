#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
"$CMAKE_COMMAND" --install "$build" --prefix "$work/prefix" > "$work/install.log"

"$CMAKE_COMMAND" -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$CXX" > "$work/configure.log"
"$CMAKE_COMMAND" --build "$work/cmake-build" > "$work/build.log"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cmake-build/consumer" | tee "$work/run.log"
grep -q '^version 1\.1\.8\.' "$work/run.log"

libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -n 1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs oblinor)
"$CXX" -std=c++17 "$source/main.cpp" $flags -o "$work/pkgconfig-consumer"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pkgconfig-consumer" | grep -q '^version 1\.1\.8\.'
echo "consumer builds and runs with find_package and pkg-config"
