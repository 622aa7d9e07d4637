// Worker threads started as queued work needs them, up to a bound.
#include "runtime/worker_pool.h"

#include "runtime/thread.h"

#include <cxxabi.h>
#include <errno.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace tamri::runtime::detail {

void RunningCalls::add(const char* name) {
  std::lock_guard lock(mutex_);
  calls_.insert(name);
}

void RunningCalls::remove(const char* name) {
  std::lock_guard lock(mutex_);
  if (auto it = calls_.find(name); it != calls_.end()) calls_.erase(it);
}

std::vector<std::string> RunningCalls::names() const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const char* mangled : calls_) {
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : mangled;
    std::free(readable);
    // A lambda's type is named after the function it is written in, with that function's
    // parameters: the function's name is enough.
    for (std::string_view anonymous = "(anonymous namespace)::";;) {
      const auto at = name.find(anonymous);
      if (at == std::string::npos) break;
      name.erase(at, anonymous.size());
    }
    if (const auto open = name.find('('); open != std::string::npos && open > 0) name.resize(open);
    out.push_back(std::move(name));
  }
  return out;
}

WorkerPool::WorkerPool(std::size_t threads, std::string name) : bound_(threads == 0 ? 1 : threads), name_(std::move(name)) {
  // A worker is never moved once started: the list must not grow while it is being filled.
  state_->threads.reserve(bound_);
}

WorkerPool::~WorkerPool() { (void)stop(); }

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

std::error_code WorkerPool::post_work(std::unique_ptr<Work> work) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) {
    lock.unlock();
    return {};  // `work` goes unrun, as queued work does at a stop
  }
  state_->queue.push_back(std::move(work));
  if (state_->queue.size() <= state_->idle) {
    state_->work_ready.notify_one();
    return {};
  }
  if (state_->threads.size() >= bound_) return {};  // it waits for a worker to come free
  const std::error_code refused = start_worker();
  if (!refused || state_->workers > 0) return {};  // a running worker will take it
  // No worker to run it, now or later: the caller hears why.
  auto unrun = std::move(state_->queue.back());
  state_->queue.pop_back();
  lock.unlock();
  return refused;
}

std::error_code WorkerPool::start_worker() {
  // A worker has the process's own name, as a thread the program never named, not the
  // name of the thread that happened to start it (the runtime's, mostly).
  auto started = runtime::start_thread(program_invocation_short_name, [state = state_] { work_loop(state); });
  if (!started) return started.error();
  state_->threads.push_back(std::move(*started));
  ++state_->workers;
  return {};
}

void WorkerPool::work_loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->work_ready.wait(lock, [&] { return state->closed || !state->queue.empty(); });
    --state->idle;
    if (state->closed) break;
    auto work = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    work->run();
    work.reset();
    lock.lock();
  }
  --state->workers;
  state->worker_ended.notify_all();
}

void WorkerPool::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->work_ready.notify_all();
}

std::vector<std::string> WorkerPool::stop(std::optional<std::chrono::steady_clock::time_point> until) {
  close();
  std::deque<std::unique_ptr<Work>> unrun;
  std::vector<Thread> threads;
  bool ended = true;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->stopped) return {};
    state_->stopped = true;
    auto none_left = [&] { return state_->workers == 0; };
    if (until)
      ended = state_->worker_ended.wait_until(lock, *until, none_left);
    else
      state_->worker_ended.wait(lock, none_left);
    unrun.swap(state_->queue);
    threads.swap(state_->threads);
  }
  std::vector<std::string> left;
  if (ended) {
    for (auto& thread : threads) thread.join();
  } else {
    left = running_->names();
    // Work posted to the pool directly, not through run_blocking or run_network, has no name.
    if (left.empty()) left.push_back("work posted to the " + name_);
    for (auto& thread : threads) thread.detach();
  }
  // The queued work is destroyed now, while the loop that its waiting tasks belong to
  // still exists to take (and, stopped, destroy) what it hands back.
  unrun.clear();
  return left;
}

}  // namespace tamri::runtime::detail
