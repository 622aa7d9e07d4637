#!/usr/bin/env bash
# The coroutine rule of libs/core/expected.h against g++ 12, the plain build's compiler (the
# test builds compile with clang only):
#  1. what the rule allows works under g++: coroutine_rule_test.cpp, with g++'s AddressSanitizer
#     and UndefinedBehaviorSanitizer;
#  2. each form the rule forbids breaks under g++ as the rule says (coroutine_faults.cpp: an
#     internal compiler error, a compile error, a double free, a trap) and runs correctly
#     under the test build's own compiler. A g++ that gets one of them right fails this
#     step: the rule can then be narrowed.
# The compilers run side by side; the whole takes about as long as the first step's compile.
#   gcc_coroutines.sh <g++> <the build's C++ compiler> <source folder> <scratch folder>
set -uo pipefail
gxx=$1 cxx=$2 root=$3 work=$4
here=$root/tests/libs/core
faults=$here/coroutine_faults.cpp
mkdir -p "$work"
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
own=("${sanitize[@]}")
# clang 14's function check misreads coroutine frames (as in the project's own builds).
if "$cxx" --version | grep -q clang; then own+=(-fno-sanitize=function); fi
failed=0
fail() { echo "FAILED: $*"; failed=1; }
shown() { sed -n 1,20p "$1"; }

echo "== $("$gxx" --version | head -n 1)"
"$gxx" -std=c++20 -DBOOST_ASIO_NO_DEPRECATED "${sanitize[@]}" -I"$root/libs" "$here/coroutine_rule_test.cpp" \
  -lgtest -lgtest_main -pthread -o "$work/rule" >"$work/rule.log" 2>&1 &
rule=$!
"$gxx" -std=c++20 -DFAULT_STATEMENT_EXPRESSION "$faults" -o "$work/expression" >"$work/expression.log" 2>&1 &
expression=$!
"$gxx" -std=c++20 -DFAULT_BRACED_LIST "$faults" -o "$work/list" >"$work/list.log" 2>&1 &
list=$!
"$gxx" -std=c++20 "${sanitize[@]}" -DFAULT_BRACED_AGGREGATE -DFAULT_CONDITION "$faults" -o "$work/runs" \
  >"$work/runs.log" 2>&1 &
runs=$!
# The same source with every fault is correct C++: the build's own compiler runs it.
"$cxx" -std=c++20 "${own[@]}" -DFAULT_STATEMENT_EXPRESSION -DFAULT_BRACED_LIST -DFAULT_BRACED_AGGREGATE \
  -DFAULT_CONDITION "$faults" -o "$work/own" >"$work/own.log" 2>&1 &
own_build=$!

if wait $rule; then
  "$work/rule" --gtest_brief=1 || fail "coroutine_rule_test.cpp under g++"
else
  cat "$work/rule.log"
  fail "coroutine_rule_test.cpp does not compile with g++"
fi

# A fault that g++ must refuse to compile, and the text that shows how.
refused() { # name, build's job, text
  if wait "$2"; then
    fail "$1: g++ compiles it now"
  elif grep -q "$3" "$work/$1.log"; then
    echo "$1: g++ does not compile it ($3)"
  else
    shown "$work/$1.log"
    fail "$1: g++ does not compile it, but not as the rule says"
  fi
}
refused expression $expression "internal compiler error"
refused list $list "array used as initializer"

# A fault that g++ compiles wrongly, and the text that shows it when it runs (none: the
# run must fail, however).
if wait $runs; then
  for entry in "aggregate|AddressSanitizer: attempting double-free" "condition|"; do
    IFS='|' read -r name shows <<<"$entry"
    if ("$work/runs" "$name") >"$work/$name.run" 2>&1; then
      fail "$name: g++ now builds it right (it runs correctly)"
    elif [[ -n $shows ]] && ! grep -q "$shows" "$work/$name.run"; then
      shown "$work/$name.run"
      fail "$name: the g++ build fails, but not as the rule says"
    else
      echo "$name: the g++ build fails when it runs${shows:+ ($shows)}"
    fi
  done
else
  shown "$work/runs.log"
  fail "the faults that g++ compiles wrongly do not compile"
fi

if ! wait $own_build; then
  shown "$work/own.log"
  fail "$cxx does not compile the faults"
elif ! "$work/own" >"$work/own.run" 2>&1; then
  cat "$work/own.run"
  fail "$cxx builds the faults, but they do not run correctly"
else
  echo "$cxx runs every fault correctly"
fi
exit $failed
