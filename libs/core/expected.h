// Error values: tl::expected everywhere, plus one early-return helper in the style of
// Ladybird's TRY that binds the value: TAMRI_TRY in plain functions, TAMRI_CO_TRY in
// coroutines. Both are statement expressions, a GNU extension clang has.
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

// The same in a coroutine: evaluates an expected, whether a plain call's or an awaited
// one's (the await is written in the argument), and on error co_returns its error from
// the enclosing coroutine, otherwise yields the value (or nothing):
//   auto reply = TAMRI_CO_TRY(co_await request(...));
//   TAMRI_CO_TRY(co_await send(...));
//   auto parsed = TAMRI_CO_TRY(parse(...));
// The await runs where it is written, inside the expression, so the temporaries of the
// awaited call live until it has finished. Clang builds an await and a co_return inside a
// statement expression correctly; the configure step stops any other compiler
// (cmake/CoroutineForms.cmake).
#define TAMRI_CO_TRY(...)                                                  \
  ({                                                                       \
    auto tamri_co_try_result_ = (__VA_ARGS__);                             \
    if (!tamri_co_try_result_)                                             \
      co_return ::tl::unexpected(std::move(tamri_co_try_result_).error()); \
    ::tamri::detail::take_value(std::move(tamri_co_try_result_));          \
  })
