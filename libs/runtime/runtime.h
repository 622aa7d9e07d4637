// The runtime: one thread runs every task on an event loop; two bounded pools beside it run
// blocking calls: the blocking pool (run_blocking) and the network pool for calls that wait
// on a server (run_network). Include this header for the whole toolkit.
//
// How the pieces behave together:
// - Tasks are C++20 coroutines, boost::asio::awaitable<T>, started with spawn(); every
//   task runs on the runtime thread, so tasks never run in parallel with each other.
// - Every primitive (channel.h, oneshot.h, watch.h, broadcast.h, notify.h, mutex.h) is
//   thread-safe: plain threads (HID pumps, the GTK main thread) may send, notify, try_*.
//   Only tasks await.
// - Cancellation: TaskHandle::abort() (or a parent's cancellation) ends the wait the task
//   is in — on any primitive here, a timer, run_blocking or a join — by throwing Asio's
//   boost::system::system_error(operation_aborted) into it; the task unwinds (destructors
//   run) and its join answers Cancelled. Do not swallow that exception with catch (...).
//   A wait that had already been given its item before the abort still returns it: no
//   primitive loses an item to cancellation.
// - Errors are values (tamri::expected); the only exceptions are the cancellation above
//   and what a task throws, which ends it as Died.
// - Serving several sources in priority order: never race receives (a `||` of receives
//   cancels the loser and can lose its message). Give the receivers one shared Notify
//   with attach_wake(); then loop:
//       for (;;) {
//         if (auto m = commands.try_recv()) { ... }
//         else if (auto m = replies.try_recv()) { ... }
//         else if (!co_await wake.wait_until(next_deadline)) { ...deadline work... }
//       }
//   Every send signals the Notify, which keeps one permit, so nothing sent between a
//   try_recv and the wait is missed.
#pragma once

#include "runtime/blocking.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/thread.h"
#include "runtime/timer.h"
#include "runtime/watch.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tamri::runtime {

struct RuntimeOptions {
  // Threads of the blocking pool at most (started as its calls need them).
  std::size_t blocking_threads = detail::BlockingPool::default_threads;
  // Threads of the network pool at most: more calls that wait on a server wait for a
  // thread of it to come free.
  std::size_t network_threads = detail::NetworkPool::default_threads;
  // How long stop() lets aborted tasks unwind before it stops the loop regardless.
  std::chrono::milliseconds shutdown_grace{2000};
  // How long stop() then waits for the calls still running on either pool: those running
  // after it are left behind (see left_behind()). None: stop() waits for each to end. A program
  // that leaves calls behind should end soon after, without running its static
  // destructors: such a call ends (if ever) on a thread that nothing joins.
  std::optional<std::chrono::milliseconds> blocking_grace{};
  // Name of the runtime thread (as shown by the system, at most 15 characters).
  std::string thread_name = "tamri-runtime";
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops (see stop()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const { return ioc_.get_executor(); }

  // Starts a task on the runtime thread (a coroutine, or a TaskFactory). Any thread.
  template <class T>
  TaskHandle<T> spawn(boost::asio::awaitable<T> task) {
    return runtime::spawn(executor(), std::move(task));
  }
  template <TaskFactory F>
  TaskHandle<TaskValue<F>> spawn(F make) {
    return runtime::spawn(executor(), std::move(make));
  }

  // The system's error when it refused the runtime its thread: such a runtime runs no
  // task, and its owner gives up (the program ends its start). Empty otherwise.
  std::error_code refused() const { return refused_; }

  // Runs a task and blocks the calling thread until it ends (start-up, tests). Never call
  // it on the runtime thread.
  template <class T>
  JoinResult<T> block_on(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).join_blocking();
  }

  // Aborts every task, gives them `shutdown_grace` to unwind, then stops the loop and both
  // pools (waiting for their running calls, up to `blocking_grace` when given).
  // Idempotent; any thread but the runtime's own.
  void stop();

  // The runtime whose thread calls this, or null elsewhere.
  static Runtime* current();

  // After stop(): the calls it left running on either pool (see
  // RuntimeOptions::blocking_grace), each named by the function that made it.
  const std::vector<std::string>& left_behind() const { return left_behind_; }

 private:
  RuntimeOptions options_;
  mutable boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::once_flag stopped_;
  Thread thread_;
  std::error_code refused_;
  std::vector<std::string> left_behind_;
};

// Starts a task on the runtime whose thread calls this (inside tasks). Calling it on
// any other thread is a programming error and terminates.
template <class T>
TaskHandle<T> spawn(boost::asio::awaitable<T> task) {
  Runtime* rt = Runtime::current();
  if (!rt) std::terminate();
  return rt->spawn(std::move(task));
}
template <TaskFactory F>
TaskHandle<TaskValue<F>> spawn(F make) {
  Runtime* rt = Runtime::current();
  if (!rt) std::terminate();
  return rt->spawn(std::move(make));
}

}  // namespace tamri::runtime
