// Spawned tasks and their handles: join gives the task's value, or tells that it died
// (threw) or was cancelled; abort cancels it at its current wait; dropping the handle
// leaves the task running.
#pragma once

#include "core/expected.h"
#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <concepts>
#include <string>

namespace tamri::runtime {

struct JoinError {
  enum class Kind {
    Cancelled,  // aborted (or cancelled by its parent) before it finished
    Died,       // ended by an exception; `detail` holds its message
  };
  Kind kind = Kind::Died;
  std::string detail;

  bool cancelled() const { return kind == Kind::Cancelled; }
  bool operator==(const JoinError&) const = default;
};

template <class T>
using JoinResult = tamri::expected<T, JoinError>;

namespace detail {

struct TaskStateBase : Shared, std::enable_shared_from_this<TaskStateBase> {
  explicit TaskStateBase(Executor ex) : executor(std::move(ex)) {}
  virtual ~TaskStateBase() = default;

  // Any thread. Marks the abort and has the task's thread emit the cancellation.
  void abort();
  bool is_finished();
  // Blocks the calling (non-runtime) thread until the task has finished.
  void wait_finished();

  // The task's thread only: records the end and wakes every joiner.
  void mark_finished();

  Executor executor;
  boost::asio::cancellation_signal signal;  // touched on the task's thread only
  bool finished = false;                    // guarded by mutex
  bool abort_requested = false;             // guarded by mutex
  bool result_taken = false;                // guarded by mutex
  WaitQueue<std::monostate> joiners;
  std::condition_variable finished_cv;
  std::list<std::weak_ptr<TaskStateBase>>::iterator registry_pos{};
};

template <class T>
struct TaskState : TaskStateBase {
  using TaskStateBase::TaskStateBase;
  std::optional<JoinResult<T>> result;  // guarded by mutex
};

// Every live task spawned on one execution context, so that the runtime can cancel
// them all when it stops.
class TaskRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<TaskStateBase>& task);
  void remove(TaskStateBase& task);
  void abort_all();
  // Waits until no task is left or the time is up; true when none is left.
  bool wait_empty(Duration limit);
  std::size_t size();

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::condition_variable empty_cv_;
  std::list<std::weak_ptr<TaskStateBase>> tasks_;
};

TaskRegistry& task_registry(const Executor& ex);

// Why a task that threw ended: cancelled when it was aborted or its cancellation state
// was triggered, else it died.
JoinError classify_exception(std::exception_ptr e, bool cancelled);

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, boost::asio::awaitable<T> task) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  std::optional<JoinResult<T>> out;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      out.emplace(co_await std::move(task));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    bool aborted;
    {
      std::lock_guard lock(st->mutex);
      aborted = st->abort_requested;
    }
    out.emplace(tamri::unexpected(
        classify_exception(failure, aborted || cs.cancelled() != boost::asio::cancellation_type::none)));
  }
  {
    std::lock_guard lock(st->mutex);
    st->result = std::move(out);
  }
  st->mark_finished();
}

template <class T>
void launch(std::shared_ptr<TaskState<T>> st, boost::asio::awaitable<T> task) {
  {
    std::unique_lock lock(st->mutex);
    if (st->abort_requested) {
      st->result.emplace(tamri::unexpected(JoinError{JoinError::Kind::Cancelled, {}}));
      lock.unlock();
      st->mark_finished();
      return;
    }
  }
  Executor ex = st->executor;
  auto slot = st->signal.slot();
  boost::asio::co_spawn(ex, run_task<T>(st, std::move(task)),
                        boost::asio::bind_cancellation_slot(slot, [st](std::exception_ptr) {
                          // The signal holds the coroutine's cancellation state: keep it
                          // until the coroutine's frames are gone.
                          boost::asio::post(st->executor, [st] {});
                        }));
}

}  // namespace detail

// Aborts a spawned task without owning its outcome (copyable; any thread), for whoever
// must be able to stop a task another part joins.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> st) : st_(std::move(st)) {}

  void abort() const {
    if (st_) st_->abort();
  }

 private:
  std::shared_ptr<detail::TaskStateBase> st_;
};

// The handle of a spawned task. Move-only; every member is callable from any thread
// except where noted. Destroying it detaches the task.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }

  // Waits for the task to end and takes its outcome: the value, or JoinError Cancelled /
  // Died. The outcome can be taken once; a second join answers Died ("already joined").
  // Aborting the joining task leaves the joined one running and its outcome in place.
  boost::asio::awaitable<JoinResult<T>> join() {
    auto st = st_;
    auto done = [st = st.get()](std::monostate&) -> std::optional<std::monostate> {
      if (st->finished) return std::monostate{};
      return std::nullopt;
    };
    std::optional<std::monostate> r = co_await detail::park(st, st->joiners, done);
    if (!r) detail::throw_cancelled();
    co_return take();
  }

  // As join(), blocking the calling thread. Never call it on the runtime thread.
  JoinResult<T> join_blocking() {
    st_->wait_finished();
    return take();
  }

  // Cancels the task: its current (or next) wait ends and the task unwinds; join then
  // answers Cancelled. No effect on a finished task.
  void abort() const { st_->abort(); }

  bool is_finished() const { return st_->is_finished(); }

  AbortHandle abort_handle() const { return AbortHandle(st_); }

 private:
  JoinResult<T> take() {
    std::lock_guard lock(st_->mutex);
    if (st_->result_taken || !st_->result) return tamri::unexpected(JoinError{JoinError::Kind::Died, "already joined"});
    st_->result_taken = true;
    JoinResult<T> r = std::move(*st_->result);
    st_->result.reset();
    return r;
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on `ex` (it never runs inline: it starts after the caller returns to the
// loop). Any thread. Pass arguments into the coroutine by value: it runs later.
template <class T>
TaskHandle<T> spawn(const Executor& ex, boost::asio::awaitable<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  detail::task_registry(ex).add(st);
  boost::asio::post(ex, [st, task = std::move(task)]() mutable { detail::launch<T>(st, std::move(task)); });
  return TaskHandle<T>(std::move(st));
}

namespace detail {
template <class A>
struct AwaitableValue {};
template <class T>
struct AwaitableValue<boost::asio::awaitable<T>> {
  using type = T;
};
}  // namespace detail

// A callable that makes the task's coroutine, e.g. a capturing lambda.
template <class F>
concept TaskFactory = std::invocable<F&> && requires { typename detail::AwaitableValue<std::invoke_result_t<F&>>::type; };

template <TaskFactory F>
using TaskValue = typename detail::AwaitableValue<std::invoke_result_t<F&>>::type;

// Starts the coroutine `make()` returns, keeping `make` (and so a lambda's captures) alive
// for as long as the task runs: spawn(ex, [this, id] () -> awaitable<void> { ... }) is
// safe, where spawning the coroutine of a temporary capturing lambda is not.
template <TaskFactory F>
TaskHandle<TaskValue<F>> spawn(const Executor& ex, F make) {
  auto keep = [](F make) -> boost::asio::awaitable<TaskValue<F>> { co_return co_await make(); };
  return spawn(ex, keep(std::move(make)));
}

}  // namespace tamri::runtime
