// Error values: tl::expected everywhere, plus early-return helpers in the style of
// Ladybird's TRY. Statement expressions are a GNU extension both g++ and clang++ have.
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

// No coroutine form: g++ 12 fails to compile a statement expression inside a
// coroutine. Coroutines test the expected and co_return its error by hand.
