// Per-thread alternate signal stacks.
#include "runtime/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tamri::runtime {

namespace {

// The stack of one thread, from its first ensure_signal_stack() to the thread's end.
class SignalStack {
 public:
  SignalStack() noexcept {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    // One page below the stack stays inaccessible, so that a handler that overruns it
    // faults instead of writing over what lies there.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* memory = ::mmap(nullptr, page + kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                          -1, 0);
    if (memory == MAP_FAILED) return;
    ::mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kSignalStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, page + kSignalStackSize);
      return;
    }
    memory_ = memory;
    size_ = page + kSignalStackSize;
  }

  ~SignalStack() {
    // The main thread's stays: its end is the process's, and the exit handlers that run
    // after this may still fault.
    if (!memory_ || ::gettid() == ::getpid()) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // A thread that ends inside a handler running on this stack keeps it mapped.
    if (sigaltstack(&off, nullptr) == 0) ::munmap(memory_, size_);
  }

  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

void ensure_signal_stack() noexcept { thread_local SignalStack stack; }

}  // namespace tamri::runtime
