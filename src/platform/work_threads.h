// Plain threads for work that blocks outside the runtime (the self-updater's checks,
// downloads and installs), kept so that quitting can wait for them: none of them may
// still run while the program's state and its libraries' globals go away.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tamri::platform {

class WorkThreads {
 public:
  WorkThreads() = default;
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;
  // Waits for every thread (join_all).
  ~WorkThreads();

  // Runs `work` on a new thread. Any thread.
  void start(std::function<void()> work);
  // Waits until every thread started so far has ended. Never from one of them.
  void join_all();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

}  // namespace tamri::platform
