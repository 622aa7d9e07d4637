// A bounded set of worker threads that run queued work in order: the blocking pool and the
// network pool of the runtime are each one. Workers start as the work needs them, never
// more than the bound, and stay until the pool stops; a thread the system refuses is an
// error value, never an exception on the thread that posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/thread.h"

namespace tamri::runtime::detail {

// The calls running now, by the name of the function that made each (the type name of its
// callable), to say which were left running at a stop.
class RunningCalls {
 public:
  void add(const char* name);
  void remove(const char* name);
  // Readable names: "tamri::transport::open_bluetooth_link", one per running call.
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::multiset<const char*> calls_;
};

class WorkerPool {
 public:
  // `threads`: the bound (at least 1). `name`: the pool's name in a stop's answer
  // ("blocking pool").
  WorkerPool(std::size_t threads, std::string name);
  // Stops (stop() without a deadline).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `work` behind what waits already, and starts a worker when every worker is
  // busy and the bound allows. Fails only when no worker runs and the system refuses a
  // new one: `work` is then destroyed unrun and the system's error answered. Work posted
  // to a stopped pool is destroyed unrun, without an error. Any thread.
  template <class F>
  std::error_code post(F work) {
    return post_work(std::make_unique<WorkOf<F>>(std::move(work)));
  }

  const std::shared_ptr<RunningCalls>& running() const { return running_; }
  // Workers started so far.
  std::size_t threads() const;

  // Takes no more work: queued work is dropped (destroyed unrun) once the running work has
  // ended. Idempotent.
  void close();
  // Closes, then waits for the running work to end, until `until` at most: work still
  // running then is left behind with its threads, which are never joined, and named in
  // the answer (work posted without a name as "work posted to the <name>"). The queued
  // work is destroyed unrun either way. Later calls answer nothing.
  std::vector<std::string> stop(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

 private:
  struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct WorkOf final : Work {
    explicit WorkOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  // Shared with the workers: a worker left behind at a stop still uses it.
  struct State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable worker_ended;
    std::deque<std::unique_ptr<Work>> queue;
    std::vector<Thread> threads;
    std::size_t workers = 0;  // started and not yet ended
    std::size_t idle = 0;     // waiting for work
    bool closed = false;
    bool stopped = false;
  };

  std::error_code post_work(std::unique_ptr<Work> work);
  // With the state's lock held.
  std::error_code start_worker();
  static void work_loop(const std::shared_ptr<State>& state);

  const std::size_t bound_;
  const std::string name_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<RunningCalls> running_ = std::make_shared<RunningCalls>();
};

}  // namespace tamri::runtime::detail
