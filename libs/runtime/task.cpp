// The non-template half of task handles: abort, finish, and the per-loop task registry.
#include "runtime/task.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

namespace tamri::runtime::detail {

// Ends tasks and keeps account of the live ones. An abort from any thread only sets a flag under
// the lock and posts the signal to the task's executor, where the coroutine unwinds and reaches
// mark_finished. That wakes blocked and awaiting joiners, then takes the task off the registry,
// whose emptiness the runtime's shutdown waits for.
void TaskStateBase::abort() {
  {
    std::lock_guard lock(mutex);
    if (finished || abort_requested) return;
    abort_requested = true;
  }
  // The signal may be emitted only on the task's thread and only while the coroutine
  // lives; a task that has not launched yet sees abort_requested when it does.
  boost::asio::post(executor, [self = shared_from_this()] {
    bool live;
    {
      std::lock_guard lock(self->mutex);
      live = !self->finished;
    }
    // mark_finished runs on this same thread, so the task cannot finish between the check above
    // and the emit.
    if (live) self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskStateBase::is_finished() {
  std::lock_guard lock(mutex);
  return finished;
}

void TaskStateBase::wait_finished() {
  std::unique_lock lock(mutex);
  finished_cv.wait(lock, [this] { return finished; });
}

void TaskStateBase::mark_finished() {
  std::vector<WaitQueue<std::monostate>::Ptr> waiting;
  {
    std::lock_guard lock(mutex);
    finished = true;
    waiting = joiners.take_all();
  }
  finished_cv.notify_all();
  complete_all(waiting, std::monostate{});
  // Comes last, so an empty registry means that each task's end was recorded and its joiners were
  // signalled.
  task_registry(executor).remove(*this);
}

void TaskRegistry::add(const std::shared_ptr<TaskStateBase>& task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(task);
  // List iterators stay valid while other entries come and go, so remove() erases without a
  // search; it must run exactly once for each add().
  task->registry_pos = std::prev(tasks_.end());
}

void TaskRegistry::remove(TaskStateBase& task) {
  std::lock_guard lock(mutex_);
  tasks_.erase(task.registry_pos);
  if (tasks_.empty()) empty_cv_.notify_all();
}

void TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<TaskStateBase>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : tasks_)
      if (auto t = w.lock()) live.push_back(std::move(t));
  }
  // Called after the registry's lock is released, on strong references that keep each state alive
  // meanwhile.
  for (auto& t : live) t->abort();
}

bool TaskRegistry::wait_empty(Duration limit) {
  std::unique_lock lock(mutex_);
  return empty_cv_.wait_for(lock, limit, [this] { return tasks_.empty(); });
}

std::size_t TaskRegistry::size() {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

TaskRegistry& task_registry(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<TaskRegistry>(ctx);
}

JoinError classify_exception(std::exception_ptr e, bool cancelled) {
  // An abort decides the kind whatever was thrown: a std::runtime_error thrown while an aborted
  // task unwinds still gives Cancelled, with its message as the detail. Without an abort the same
  // exception gives Died.
  JoinError out{cancelled ? JoinError::Kind::Cancelled : JoinError::Kind::Died, {}};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == boost::asio::error::operation_aborted) out.kind = JoinError::Kind::Cancelled;
    out.detail = ex.what();
  } catch (const std::exception& ex) {
    out.detail = ex.what();
  } catch (...) {
    out.detail = "unknown exception";
  }
  return out;
}

}  // namespace tamri::runtime::detail
