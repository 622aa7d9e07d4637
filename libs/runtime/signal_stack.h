// An alternate stack for the signal handlers of the calling thread: a thread that has
// run out of stack (a runaway recursion) has no room left for the handler that reports
// the fault, so without one that thread's overflow ends the process with no word.
#pragma once

#include <cstddef>

namespace tamri::runtime {

// The size of each thread's alternate signal stack: room for the crash handler, which
// writes its report and walks the faulting thread's stack from there.
inline constexpr std::size_t kSignalStackSize = 256 * 1024;

// Gives the calling thread an alternate signal stack unless it has one already (a
// sanitizer's runtime gives each thread its own); the stack is released when the thread
// ends. Every thread the program starts calls this first (start_thread in
// runtime/thread.h does it for them). Never fails: without memory for it the thread runs
// on without one.
void ensure_signal_stack() noexcept;

}  // namespace tamri::runtime
