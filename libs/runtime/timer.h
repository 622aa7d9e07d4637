// Time inside tasks: sleeping and bounding an awaited operation by a time limit.
#pragma once

#include "core/expected.h"
#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <variant>

namespace tamri::runtime {

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

// Sleeps on the task's executor; an aborted task wakes at once and unwinds.
inline boost::asio::awaitable<void> sleep_until(Deadline deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> sleep_for(Duration d) { return sleep_until(Clock::now() + d); }

// Runs `op` for at most `limit`: its value, or TimedOut after cancelling it. Cancelling
// discards whatever `op` was about to return, so never bound a channel receive this way
// (a message could be lost): use recv_until / wait_until, which are lossless.
template <class T>
boost::asio::awaitable<tamri::expected<T, TimedOut>> timeout(Duration limit, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_for(limit));
  if (r.index() == 1) co_return tamri::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>)
    co_return tamri::expected<void, TimedOut>{};
  else
    co_return std::move(std::get<0>(r));
}

}  // namespace tamri::runtime
