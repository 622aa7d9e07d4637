// The program's threads: started named and with their signal stacks, refusals as values.
#include "runtime/thread.h"

#include <pthread.h>

#include <exception>

#include "runtime/signal_stack.h"

namespace tamri::runtime {

namespace {

// The system keeps this many bytes of a thread's name (16 with the terminating NUL).
constexpr std::size_t kNameBytes = 15;

void* run_thread_body(void* arg) {
  std::unique_ptr<detail::ThreadBody> body(static_cast<detail::ThreadBody*>(arg));
  // A thread that overflows its stack needs room elsewhere for the handler that reports it.
  ensure_signal_stack();
  // A new thread carries the name of the one that started it until it names itself.
  pthread_setname_np(pthread_self(), body->name.substr(0, kNameBytes).c_str());
  body->run();
  return nullptr;
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable_) std::terminate();
  handle_ = other.handle_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

bool Thread::is_current() const noexcept { return joinable_ && pthread_equal(handle_, pthread_self()) != 0; }

void Thread::join() noexcept {
  if (!joinable_ || is_current()) std::terminate();
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() noexcept {
  if (!joinable_) std::terminate();
  pthread_detach(handle_);
  joinable_ = false;
}

namespace detail {

tamri::expected<Thread, std::error_code> start_thread(std::unique_ptr<ThreadBody> body, const ThreadOptions& options) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0)
    return tamri::unexpected(std::error_code(error, std::generic_category()));
  int error = 0;
  if (options.stack_size != 0) error = pthread_attr_setstacksize(&attributes, options.stack_size);
  pthread_t handle{};
  if (error == 0) error = pthread_create(&handle, &attributes, run_thread_body, body.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) return tamri::unexpected(std::error_code(error, std::generic_category()));
  body.release();  // the thread owns it now
  return Thread(handle);
}

}  // namespace detail

}  // namespace tamri::runtime
