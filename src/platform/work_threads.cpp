// Kept work threads.
#include "platform/work_threads.h"

#include "runtime/signal_stack.h"

namespace tamri::platform {

// Runs each piece of work on its own thread and keeps its handle in a mutex-guarded list, where
// ended threads are joined by the next start and the rest by join_all.
WorkThreads::~WorkThreads() { join_all(); }

void WorkThreads::start(std::function<void()> work) {
  std::vector<Worker> ended;
  {
    std::lock_guard lock(mutex_);
    // Threads that have ended are joined here, so that the list stays short.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                                runtime::ensure_signal_stack();
                                work();
                                done->store(true);
                              }),
                              done});
  }
  // Joined outside the lock; work has returned by then, so the wait is short.
  for (auto& worker : ended) worker.thread.join();
}

void WorkThreads::join_all() {
  std::vector<Worker> taken;
  {
    std::lock_guard lock(mutex_);
    // Taking the list lets running work call start during the joins; threads added then are not
    // waited for.
    taken.swap(workers_);
  }
  for (auto& worker : taken) worker.thread.join();
}

}  // namespace tamri::platform
