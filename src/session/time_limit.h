// Bounding a link operation (send, close, connect) by a time limit. Only for
// operations that lose nothing when cancelled: never a channel receive.
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamri::session {

// The operation's value, or none when the limit passed first (the operation is then
// cancelled and its result dropped).
template <class T>
boost::asio::awaitable<std::optional<T>> with_time_limit(boost::asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

// The void form: true when the operation finished in time.
inline boost::asio::awaitable<bool> with_time_limit_void(boost::asio::awaitable<void> op, std::chrono::nanoseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  co_return result.index() == 0;
}

}  // namespace tamri::session
