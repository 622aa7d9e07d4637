#!/usr/bin/env bash
# The compiler check of cmake/CoroutineForms.cmake, which every configuring runs. Steps 1
# and 2 configure the project's own first lines, up to and with the check (the top of
# CMakeLists.txt, copied beside links to cmake/ and libs/), not the whole project:
#  1. without a compiler chosen, clang is taken, and builds and runs every form of
#     cmake/coroutine_forms.cpp, the check's program, correctly;
#  2. with g++ the configuring stops at once and says to use clang (without a g++ here, the
#     check is called on a compiler said to be GNU);
#  3. g++ 12 gets forms of the check's program wrong (refused, or run wrongly), so that
#     the program alone would stop a compiler that does: each form is built alone and what
#     g++ makes of it is shown. A form g++ builds right stays: the code writes it.
# The three run side by side.
#   coroutine_forms_check.sh <g++ or ""> <source folder> <scratch folder>
set -uo pipefail
gxx=$1 root=$2 work=$3
rm -rf "$work"
mkdir -p "$work/top"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

if ! grep -q '^tamri_check_compiler()' "$root/CMakeLists.txt"; then
  echo "FAILED: CMakeLists.txt does not call tamri_check_compiler() at its top level"
  exit 1
fi
sed '/^tamri_check_compiler()/q' "$root/CMakeLists.txt" >"$work/top/CMakeLists.txt"
ln -s "$root/cmake" "$work/top/cmake"
ln -s "$root/libs" "$work/top/libs"

forms=0
if [[ -n $gxx ]]; then
  forms=$(($(grep -c '^#if TAMRI_FORM_BUILT' "$root/cmake/coroutine_forms.cpp") / 2))
fi
for n in $(seq 1 $forms); do
  (
    if ! "$gxx" -std=c++20 -O2 -I"$root/libs" -DTAMRI_FORM="$n" "$root/cmake/coroutine_forms.cpp" -o "$work/form$n" \
      >"$work/form$n.log" 2>&1; then
      echo "form $n: g++ refuses it ($(grep -m1 -oE 'internal compiler error|error: .*' "$work/form$n.log" | head -c 80))"
      touch "$work/form$n.wrong"
    elif "$work/form$n" >"$work/form$n.run" 2>&1; then
      echo "form $n: g++ builds it right ($(grep -m1 -o 'runs correctly: .*' "$work/form$n.run"))"
    else
      echo "form $n: g++ builds it wrongly ($(grep -m1 'runs wrongly' "$work/form$n.run"))"
      touch "$work/form$n.wrong"
    fi >"$work/form$n.said"
  ) &
done

env -u CC -u CXX cmake -S "$work/top" -B "$work/plain" -G Ninja -Wno-dev >"$work/plain.log" 2>&1 &
plain=$!
if [[ -n $gxx ]]; then
  CC=gcc CXX="$gxx" cmake -S "$work/top" -B "$work/gxx" -G Ninja -Wno-dev >"$work/gxx.log" 2>&1 &
else
  # No g++ to configure with: the check itself, called on a compiler said to be GNU.
  cat >"$work/gnu.cmake" <<EOF
set(PROJECT_NAME tamri_app)
set(CMAKE_CXX_COMPILER_ID GNU)
set(CMAKE_C_COMPILER_ID GNU)
include("$root/cmake/CoroutineForms.cmake")
tamri_check_compiler()
EOF
  cmake -P "$work/gnu.cmake" >"$work/gxx.log" 2>&1 &
fi
refused=$!

if ! wait $plain; then
  tail -n 20 "$work/plain.log"
  fail "a folder configured without a compiler chosen"
elif ! grep -q 'The CXX compiler identification is Clang' "$work/plain.log"; then
  grep 'compiler identification' "$work/plain.log"
  fail "a folder configured without a compiler chosen does not use clang"
elif ! grep -q 'Coroutine forms: .* builds and runs each correctly' "$work/plain.log"; then
  tail -n 20 "$work/plain.log"
  fail "clang's check of the coroutine forms did not run"
else
  echo "no compiler chosen: $(grep -m1 'The CXX compiler identification' "$work/plain.log" | sed 's/^-- //')," \
    "$(grep -m1 -o 'builds and runs each correctly' "$work/plain.log")"
fi

if wait $refused; then
  fail "configuring with ${gxx:-a GNU compiler} went on"
elif ! grep -q "built and tested with clang only" "$work/gxx.log"; then
  tail -n 20 "$work/gxx.log"
  fail "configuring with ${gxx:-a GNU compiler} stopped, but not with the message that says to use clang"
else
  echo "configuring with ${gxx:-a GNU compiler} stops: $(grep -m1 -o 'tamri-app is built and tested with clang only' "$work/gxx.log")"
fi

if [[ -z $gxx ]]; then
  echo "no g++ here: step 3 left out"
  exit $failed
fi
wait
for n in $(seq 1 $forms); do cat "$work/form$n.said"; done
if ! compgen -G "$work/form*.wrong" >/dev/null; then
  fail "g++ builds every form of the check right: the check no longer shows that it stops a compiler that gets one wrong"
fi
exit $failed
