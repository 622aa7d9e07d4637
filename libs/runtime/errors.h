// The error values the channels share.
#pragma once

#include <utility>

namespace tamri::runtime {

// A receive that got nothing.
enum class RecvError {
  Closed,    // every sender is gone and nothing is left to read
  TimedOut,  // the deadline passed first (the *_until waits only)
};

// A receive that would have had to wait, or will never get anything.
enum class TryRecvError {
  Empty,   // nothing buffered now; senders remain
  Closed,  // every sender is gone and nothing is left to read
};

// A send whose receiver is gone; the value comes back to the caller.
template <class T>
struct SendError {
  T value;
};

// A try_send that did not buffer its value; the value comes back to the caller.
template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;

  bool full() const { return kind == Kind::Full; }
  bool closed() const { return kind == Kind::Closed; }
};

}  // namespace tamri::runtime
