// The runtime: one thread runs every task on an event loop; a thread pool beside it runs
// blocking calls (run_blocking). Include this header for the whole toolkit.
#pragma once

#include "runtime/blocking.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/watch.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tamri::runtime {

struct RuntimeOptions {
  // Threads of the blocking pool.
  std::size_t blocking_threads = detail::BlockingPool::default_threads;
  // How long stop() lets aborted tasks unwind before it stops the loop regardless.
  std::chrono::milliseconds shutdown_grace{2000};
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

  // Starts a task on the runtime thread. Any thread.
  template <class T>
  TaskHandle<T> spawn(boost::asio::awaitable<T> task) {
    return runtime::spawn(executor(), std::move(task));
  }

  // Runs a task and blocks the calling thread until it ends (start-up, tests). Never call
  // it on the runtime thread.
  template <class T>
  JoinResult<T> block_on(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).join_blocking();
  }

  // Aborts every task, gives them `shutdown_grace` to unwind, then stops the loop and the
  // blocking pool (waiting for running blocking calls). Idempotent; any thread but the
  // runtime's own.
  void stop();

  // True on the runtime thread.
  bool on_runtime_thread() const { return std::this_thread::get_id() == thread_id_; }

  // The runtime whose thread calls this, or null elsewhere.
  static Runtime* current();

  // Tasks spawned on this runtime that have not finished yet.
  std::size_t live_tasks() const;

 private:
  RuntimeOptions options_;
  mutable boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::once_flag stopped_;
  std::thread thread_;
  std::thread::id thread_id_;
};

// Starts a task on the runtime whose thread calls this (inside tasks).
template <class T>
TaskHandle<T> spawn(boost::asio::awaitable<T> task) {
  Runtime* rt = Runtime::current();
  if (!rt) std::terminate();  // a programming error: no runtime on this thread
  return rt->spawn(std::move(task));
}

}  // namespace tamri::runtime
