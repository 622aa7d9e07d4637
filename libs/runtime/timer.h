// Time inside tasks: sleeping and bounding an awaited operation by a time limit.
#pragma once

#include "core/expected.h"
#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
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

namespace detail {
// The group keeps each result by value: wrapped, so that T need not be default-constructible.
template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

// Runs `op` for at most `limit`: its value, or TimedOut after cancelling it. Cancelling
// discards whatever `op` was about to return, so never bound a channel receive this way
// (a message could be lost): use recv_until / wait_until, which are lossless. An
// exception from `op` goes on at once: a failing operation is never taken for a slow one.
template <class T>
boost::asio::awaitable<tamri::expected<T, TimedOut>> timeout(Duration limit, boost::asio::awaitable<T> op) {
  namespace ex = boost::asio::experimental;
  const auto executor = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto done = co_await ex::make_parallel_group(
                    boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred),
                    boost::asio::co_spawn(executor, sleep_for(limit), boost::asio::deferred))
                    .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
    if (std::get<0>(done)[0] == 0) {
      if (auto error = std::get<1>(done)) std::rethrow_exception(error);
      co_return tamri::expected<void, TimedOut>{};
    }
    if (auto error = std::get<2>(done)) std::rethrow_exception(error);  // the waiting task was cancelled
    co_return tamri::unexpected(TimedOut{});
  } else {
    auto done = co_await ex::make_parallel_group(
                    boost::asio::co_spawn(executor, detail::wrap_optional(std::move(op)), boost::asio::deferred),
                    boost::asio::co_spawn(executor, sleep_for(limit), boost::asio::deferred))
                    .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
    if (std::get<0>(done)[0] == 0) {
      if (auto error = std::get<1>(done)) std::rethrow_exception(error);
      co_return std::move(*std::get<2>(done));
    }
    if (auto error = std::get<3>(done)) std::rethrow_exception(error);  // the waiting task was cancelled
    co_return tamri::unexpected(TimedOut{});
  }
}

}  // namespace tamri::runtime
