// Error values: tl::expected everywhere, plus early-return helpers in the style of
// Ladybird's TRY, one for plain functions and one for coroutines. Statement expressions
// are a GNU extension both g++ and clang++ have.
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

// Coroutines. g++ 12 mishandles three constructs inside a coroutine, so the coroutines
// of this program avoid them: a statement expression that awaits (the compiler fails on
// it), a structured binding, and a temporary inside a co_await expression (its lifetime
// comes out wrong). An awaited call is therefore always named before it is awaited:
//   auto reading = read_page(link, page);
//   auto page = co_await std::move(reading);
// and the early return below is a statement that names its result, not an expression.
//
// TAMRI_CO_TRY(name, awaitable): awaits the awaitable (one that yields an expected), on
// error co_returns its error from the enclosing coroutine, and otherwise leaves the
// expected, which then holds its value, in `name`.
#define TAMRI_CO_TRY(name, ...)                                      \
  auto name##_awaiting_ = (__VA_ARGS__);                             \
  [[maybe_unused]] auto name = co_await std::move(name##_awaiting_); \
  if (!name) co_return ::tl::unexpected(std::move(name).error())
