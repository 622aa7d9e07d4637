#!/usr/bin/env bash
# The compiler check of cmake/CoroutineForms.cmake, which every configuring runs:
#  1. a folder configured without a compiler chosen builds with clang;
#  2. one configured with g++ stops at once and says to use clang;
#  3. cmake/coroutine_forms.cpp, the check's program, shows each of its forms wrong when
#     g++ 12 builds it (refused, or run wrongly), each form alone: the check would stop a
#     compiler that gets any one of them wrong. A g++ that gets a form right fails this
#     step, and the form can then go from the program.
#   coroutine_forms_check.sh <g++ or ""> <source folder> <scratch folder>
set -uo pipefail
gxx=$1 root=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# 1 and 2 side by side: each configures up to the check (the first a little further).
env -u CC -u CXX cmake -S "$root" -B "$work/plain" -G Ninja -Wno-dev -DTAMRI_LIBS_ONLY=ON -DTAMRI_BENCH=OFF \
  >"$work/plain.log" 2>&1 &
plain=$!
if [[ -n $gxx ]]; then
  CC=gcc CXX="$gxx" cmake -S "$root" -B "$work/gxx" -G Ninja -Wno-dev >"$work/gxx.log" 2>&1 &
  refused=$!
fi

if ! wait $plain; then
  tail -n 20 "$work/plain.log"
  fail "a folder configured without a compiler chosen"
elif ! grep -q 'The CXX compiler identification is Clang' "$work/plain.log"; then
  grep 'compiler identification' "$work/plain.log"
  fail "a folder configured without a compiler chosen does not use clang"
else
  echo "no compiler chosen: $(grep -m1 'The CXX compiler identification' "$work/plain.log" | sed 's/^-- //')"
fi

if [[ -z $gxx ]]; then
  echo "no g++ here: steps 2 and 3 left out"
  exit $failed
fi
if wait $refused; then
  fail "configuring with $gxx went on"
elif ! grep -q "built and tested with clang only" "$work/gxx.log"; then
  tail -n 20 "$work/gxx.log"
  fail "configuring with $gxx stopped, but not with the message that says to use clang"
else
  echo "configuring with $gxx stops: $(grep -m1 -o 'tamri-app is built and tested with clang only' "$work/gxx.log")"
fi

forms=$(grep -c '^#if TAMRI_FORM_BUILT' "$root/cmake/coroutine_forms.cpp")
for n in $(seq 1 $((forms / 2))); do
  (
    if ! "$gxx" -std=c++20 -O2 -DTAMRI_FORM="$n" "$root/cmake/coroutine_forms.cpp" -o "$work/form$n" \
      >"$work/form$n.log" 2>&1; then
      echo "form $n: g++ refuses it ($(grep -m1 -oE 'internal compiler error|error: .*' "$work/form$n.log" | head -c 80))"
    elif "$work/form$n" >"$work/form$n.run" 2>&1; then
      cat "$work/form$n.run"
      echo "FAILED: form $n: g++ builds it right"
      exit 1
    else
      echo "form $n: g++ builds it wrongly ($(grep -m1 'runs wrongly' "$work/form$n.run"))"
    fi
  ) &
done
for job in $(jobs -p); do wait "$job" || failed=1; done
exit $failed
