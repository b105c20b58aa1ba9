#!/usr/bin/env bash
# Fuzzes every target with libFuzzer for a while (not part of CI):
#   bash fuzz/run.sh [seconds per target, default 600] [target ...]
# New inputs that grow coverage are merged into fuzz/corpus/<target>/;
# crashes are written to fuzz/artifacts/ (minimise them, then commit them
# into the corpus once fixed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBLINOR_FUZZ=ON \
  -DOBLINOR_SANITIZE=address,undefined -DOBLINOR_BUILD_TESTS=ON -DOBLINOR_BUILD_JNI=OFF > /dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi
mkdir -p "$root/fuzz/artifacts"
for name in "${targets[@]}"; do
  cmake --build "$build" --target "fuzz_$name" -j "$(nproc)" > /dev/null
  mkdir -p "$root/fuzz/corpus/$name" "$build/fuzz-new/$name"
  echo "== fuzz_$name for ${seconds}s"
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$root/fuzz/artifacts/${name}-" "$build/fuzz-new/$name" "$root/fuzz/corpus/$name" || true
  "$build/fuzz/fuzz_$name" -merge=1 "$root/fuzz/corpus/$name" "$build/fuzz-new/$name" > /dev/null 2>&1 || true
done
