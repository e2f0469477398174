#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in the build folder $1 (default build-fuzz) and runs them side by
# side for $FUZZ_SECONDS seconds (default 30) under AddressSanitizer and UBSan, starting from the seed inputs
# in tests/fuzz/corpus/<target>/. Those are copied into the build folder's corpus, which the fuzzer grows: a
# run never writes to the repository. Needs clang and its runtimes (make deps-fuzz).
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
# The targets run side by side, each on a core of its own, so the step takes the time of one; each one's
# output is printed once all have ended (the end of it, or all of it when it failed).
pids=()
names=()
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
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$corpus" > "$artifacts/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then result=passed; else result=FAILED; status=1; fi
  echo "=== $name for ${seconds}s: $result ==="
  if [ "$result" = passed ]; then
    tail -n 20 "$artifacts/$name.log"
  else
    cat "$artifacts/$name.log"
    echo "$name: FAILED (inputs kept in $artifacts)" >&2
  fi
done
exit $status
