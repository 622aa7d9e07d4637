// Starting a thread of the program's own: every thread the program starts goes through
// start_thread, which names it, gives it its alternate signal stack and answers a thread
// the system refuses (a per-user process limit, no memory for its stack) as an error
// value, so that each caller decides what the refusal means for its work.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/expected.h"

namespace tamri::runtime {

class Thread;
struct ThreadOptions;
namespace detail {
struct ThreadBody;
tamri::expected<Thread, std::error_code> start_thread(std::unique_ptr<ThreadBody> body, const ThreadOptions& options);
}  // namespace detail

struct ThreadOptions {
  // The thread's stack in bytes; 0 keeps the system's default.
  std::size_t stack_size = 0;
};

// A started thread, joined or detached by its owner as a std::thread is (one still
// joinable when destroyed or assigned over ends the program). Written over the system's
// threads rather than std::thread because a caller may choose the stack's size.
class Thread {
 public:
  Thread() noexcept = default;
  Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const noexcept { return joinable_; }
  // True when called on this thread itself (which must not join itself).
  bool is_current() const noexcept;
  // Waits for the thread to end. Only on a joinable thread, from another thread.
  void join() noexcept;
  void detach() noexcept;

 private:
  friend tamri::expected<Thread, std::error_code> detail::start_thread(std::unique_ptr<detail::ThreadBody> body,
                                                                       const ThreadOptions& options);
  explicit Thread(pthread_t handle) noexcept : handle_(handle), joinable_(true) {}

  pthread_t handle_{};
  bool joinable_ = false;
};

namespace detail {

// What a new thread runs: its name, then its work. An exception that leaves the work
// ends the program, as it does on a std::thread.
struct ThreadBody {
  explicit ThreadBody(std::string_view name) : name(name) {}
  virtual ~ThreadBody() = default;
  virtual void run() noexcept = 0;
  std::string name;
};

template <class F>
struct ThreadBodyOf final : ThreadBody {
  ThreadBodyOf(std::string_view name, F f) : ThreadBody(name), fn(std::move(f)) {}
  void run() noexcept override { fn(); }
  F fn;
};

}  // namespace detail

// Starts a thread that takes the name `name` (the system keeps its first 15 bytes) and its
// alternate signal stack, then runs `fn()`. The system's error when it refuses the thread:
// `fn` has then been destroyed unrun, on the calling thread.
template <class F>
tamri::expected<Thread, std::error_code> start_thread(std::string_view name, F fn, ThreadOptions options = {}) {
  return detail::start_thread(std::make_unique<detail::ThreadBodyOf<F>>(name, std::move(fn)), options);
}

}  // namespace tamri::runtime
