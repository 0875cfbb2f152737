#!/usr/bin/env bash
# Verifies every Promela model in this folder with spin: generates the
# verifier, compiles it and runs an exhaustive safety search (assertions and
# invalid end states). Exits non-zero on any error or unreached guarantee.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for model in *.pml; do
  name=${model%.pml}
  mkdir -p "$work/$name"
  cp "$model" "$work/$name/"
  (
    cd "$work/$name"
    spin -a "$model" >spin.log 2>&1 || { cat spin.log; exit 1; }
    cc -O2 -DSAFETY -DNOREDUCE -o pan pan.c 2>cc.log || { cat cc.log; exit 1; }
    ./pan -m100000 >pan.log 2>&1 || true
    if grep -q "errors: 0" pan.log && ! grep -q "depth too small\|max search depth too small" pan.log; then
      states=$(grep -m1 "states, stored" pan.log | awk '{print $1}')
      echo "model $name: no errors ($states states)"
    else
      cat pan.log
      exit 1
    fi
  ) || { echo "model $name: FAILED"; status=1; }
done
exit $status
