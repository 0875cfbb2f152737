#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Verifies every Promela model in this folder with spin: generates the
# verifier, compiles it and runs an exhaustive safety search (assertions and
# invalid end states, no partial-order reduction). Prints the states
# explored per model; exits non-zero when a model has an error, when the
# search was cut short, when a model's deliberately broken variant (compiled
# with -DBROKEN) finds no error, or when spin or a C compiler is missing.
set -euo pipefail
cd "$(dirname "$0")"
command -v spin >/dev/null || { echo "spin is not installed (Debian package spin)"; exit 2; }
compiler=$(command -v cc || command -v gcc || command -v clang || true)
[ -n "$compiler" ] || { echo "no C compiler for the verifiers"; exit 2; }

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
    "$compiler" -O2 -DSAFETY -DNOREDUCE -o pan pan.c 2>cc.log || { cat cc.log; exit 1; }
    # pan exits 0 even when it found an error; its report decides.
    ./pan -m100000 >pan.log 2>&1 || { cat pan.log; exit 1; }
    if grep -q "errors: 0" pan.log && ! grep -q "depth too small" pan.log; then
      states=$(awk '/states, stored/ {print $1; exit}' pan.log)
      transitions=$(awk '/transitions \(= stored\+matched\)/ {print $1; exit}' pan.log)
      depth=$(sed -n 's/.*depth reached \([0-9]*\).*/\1/p' pan.log | head -n1)
      seconds=$(sed -n 's/^pan: elapsed time \([0-9.e+-]*\) seconds/\1/p' pan.log | head -n1)
      echo "model $name: no errors (${states} states, ${transitions} transitions, depth ${depth}, ${seconds:-0} s)"
    else
      cat pan.log
      exit 1
    fi
  ) || { echo "model $name: FAILED"; status=1; }
  # A model with a deliberately broken variant (#ifdef BROKEN) must find the
  # error in it, or the model does not check what it claims to.
  if grep -q '^#ifdef BROKEN' "$model"; then
    (
      cd "$work/$name"
      spin -a -DBROKEN "$model" >spin.log 2>&1 || { cat spin.log; exit 1; }
      "$compiler" -O2 -DSAFETY -DNOREDUCE -o pan pan.c 2>cc.log || { cat cc.log; exit 1; }
      ./pan -m100000 >pan.log 2>&1 || true
      if grep -q "errors: 0" pan.log; then
        echo "model $name: its broken variant passed"
        exit 1
      fi
      echo "model $name: its broken variant fails, as it must"
    ) || status=1
  fi
done
exit $status
