#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in the build folder $1 (default build-fuzz) and runs each one for
# $FUZZ_SECONDS seconds (default 30) under AddressSanitizer and UBSan, starting from the seed inputs in
# tests/fuzz/corpus/<target>/. Those are copied into the build folder's corpus, which the fuzzer grows: a run
# never writes to the repository. Needs clang and its runtimes (make deps-fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}

if ! command -v clang++ >/dev/null; then
  echo "run.sh: clang++ not found (make deps-fuzz installs it)" >&2
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQUENLET_FUZZ=ON -DQUENLET_TESTS=OFF -DQUENLET_BENCH=OFF -DQUENLET_SANITIZE=address,undefined
cmake --build "$build" --target quenlet_fuzz ${JOBS:+-j "$JOBS"}

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
for target in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds="tests/fuzz/corpus/$name"
  if [ -d "$seeds" ]; then
    cp -- "$seeds"/* "$corpus"/
  else
    echo "run.sh: no seed inputs in $seeds" >&2
  fi
  echo "=== $name for ${seconds}s ==="
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$name-" "$corpus"; then
    echo "$name: FAILED (inputs kept in $artifacts)" >&2
    status=1
  fi
done
exit $status
