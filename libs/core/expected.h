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

// Coroutines: clang builds this program and every test of it, and the configure step
// stops any other compiler, and a clang that gets one of the coroutine forms the code
// writes wrong (cmake/CoroutineForms.cmake, which builds and runs cmake/coroutine_forms.cpp
// at the build's optimisation). g++ 12 gets several wrong: it destroys a lambda's
// captures, or a braced aggregate, made in a statement that awaits twice; it refuses a
// braced list there and stops on an await in a statement expression; and it resumes a
// coroutine without variables of its own that awaits in a condition from a frame slot
// never written. Within clang, every form is open to the code.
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
