// Error values: tl::expected everywhere, plus early-return helpers in the style of
// Ladybird's TRY: TAMRI_TRY for plain functions, TAMRI_CO_TRY and TAMRI_CO_TRY_VOID for
// coroutines. Statement expressions are a GNU extension both g++ and clang++ have.
#pragma once

#include <tl/expected.hpp>
#include <utility>

namespace tamri {

using tl::expected;
using tl::unexpected;

namespace detail {
template <class T, class E>
T take_value(tl::expected<T, E>&& r) { return std::move(*r); }
template <class E>
void take_value(tl::expected<void, E>&&) {}
}  // namespace detail

}  // namespace tamri

// Evaluates an expected; on error returns its error from the enclosing function,
// otherwise yields the value (or nothing for expected<void, E>).
#define TAMRI_TRY(...)                                                        \
  ({                                                                          \
    auto tamri_try_result_ = (__VA_ARGS__);                                   \
    if (!tamri_try_result_)                                                   \
      return ::tl::unexpected(std::move(tamri_try_result_).error());          \
    ::tamri::detail::take_value(std::move(tamri_try_result_));                \
  })

// Coroutines: one rule, for g++ 12, the plain build's compiler (clang, which the test
// builds use, gets all of this right):
//   In a coroutine, never await inside a statement expression, never write a braced
//   initialiser in a statement that awaits, and never await in a condition (if, while,
//   switch, for) of a coroutine that declares no variable.
// What g++ 12 does with each: an await and a co_return in one `({ ... })` stop it with an
// internal compiler error (so TAMRI_CO_TRY is a statement, not an expression); a braced
// aggregate, `T{}` too, is destroyed twice (a double free), and a braced list that makes a
// std::initializer_list, `f({a, b})` or `std::vector<T>{a, b}`, is refused ("array used as
// initializer"); braces that call a constructor come out right, but the rule does not ask
// the reader to tell them apart. An await in a condition of a coroutine without a variable
// of its own resumes from a frame slot never written (it traps, or carries on, as the
// memory happens to hold). Name such a value first (an empty one may be written T() in
// place of T{}; an aggregate built from parentheses breaks as from braces). Everything
// else works in both compilers, temporaries bound to an awaited call's parameters (through
// runtime::timeout too) and structured bindings across suspensions included:
// tests/libs/core/coroutine_rule_test.cpp shows it under the sanitizers,
// coroutine_faults.cpp beside it shows each fault, gcc_coroutines.sh builds both with g++,
// and scripts/check-coroutines.py finds the three forms in the tree (all three run with
// the unit tests).
//
// TAMRI_CO_TRY(name, awaitable): awaits the awaitable (one that yields an expected); on
// error co_returns its error from the enclosing coroutine, otherwise leaves the expected,
// which then holds its value, in `name`. The awaitable is awaited where it is written, so
// the temporaries of its call live until it has finished.
#define TAMRI_CO_TRY(name, ...)       \
  auto name = co_await (__VA_ARGS__); \
  if (!name) co_return ::tl::unexpected(std::move(name).error())

// TAMRI_CO_TRY_VOID(awaitable): the same for a result without a value (expected<void, E>),
// or one whose value is not needed: nothing is left to name.
#define TAMRI_CO_TRY_VOID(...)                                                         \
  if (auto tamri_co_try_result_ = co_await (__VA_ARGS__); !tamri_co_try_result_)       \
    co_return ::tl::unexpected(std::move(tamri_co_try_result_).error());               \
  else                                                                                 \
    (void)0
