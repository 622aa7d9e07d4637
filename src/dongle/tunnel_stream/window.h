// One session's stream mode: plain until the opt-in, then on between batches, or in a
// batch with its send window (parents admitted and their deadlines, receipts, grants).
// Its lock is taken inside each operation; one that reads or moves the session's transmit
// state takes the session's lock inside its own (the order DongleTunnel writes down).
// Operations that find a fault answer it as a Refusal, for the stream to close the session
// with its warning once the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/expected.h"
#include "dongle-protocol/stream2.h"
#include "dongle/tunnel/tunnel.h"

namespace tamri::dongle::tunnel_stream {

namespace dp = dongle_protocol;
using tunnel::Clock;
using tunnel::Duration;
using tunnel::TransportError;
using tunnel::TunnelSessionState;

enum class StreamMode : std::uint8_t { Plain, StreamIdle, Batch };

struct StreamParams {
  Duration parent_deadline{};
  std::uint64_t logical_limit = 0;
  std::uint64_t slots = 1;
  std::uint32_t lease = 0;
  std::uint32_t interior = 0;
  std::uint32_t next_batch = 1;
};

// The scope of a batch request: who, under which lease, which batch.
struct BatchScope {
  std::uint64_t owner = 0;
  std::uint32_t lease = 0;
  std::uint32_t batch = 0;
};

// A fault that ends the session: "dongle stream: {message}; closing the session".
struct Refusal {
  std::string message;
  std::string detail;
};

// Closes the session with the stream warning and answers SendFailed "dongle stream: m: d".
TransportError fail_stream(TunnelSessionState& session, std::string_view message, std::string_view detail);
TransportError fail_stream(TunnelSessionState& session, const Refusal& why);

class StreamWindow final : public tunnel::StreamReceiver {
 public:
  bool streaming() const;
  // The opt-in's answer when the session is opted in already.
  std::optional<std::uint32_t> interior_when_on() const;
  void turn_on(StreamParams params);

  // ---- a batch's life ----
  // A new batch of `planned` bytes from the session's next child on; Plain or no transmit
  // state: "dongle tunnel closed".
  expected<BatchScope, TransportError> open_batch(const TunnelSessionState& session, std::uint64_t owner,
                                                  std::uint32_t planned);
  enum class Begun : std::uint8_t { Open, Gone, OtherBatch };
  // BEGIN's ACTIVE answer: the window opens.
  Begun confirm_begin(const dp::BatchReply& reply);
  // Bytes sent in the running batch that the dongle has not yet accepted.
  std::uint32_t credit() const;
  // Before a plain write: whether a batch runs; a finished one is cleared.
  bool running_or_clear();

  // ---- parents ----
  struct Admitted {
    dp::AdmittedParent parent;
  };
  // No slot or grant yet: the dongle is asked until the parent's deadline, then `late`.
  struct NoRoom {
    Duration parent_deadline;
    Refusal late;
  };
  struct Gone {};
  using Admission = std::variant<Admitted, NoRoom, Refusal, Gone>;
  // Room in the window for a parent of `size` bytes carrying `logical` image bytes.
  Admission admit(std::size_t size, std::uint32_t logical);
  // The parent is written: its deadline runs from now.
  void parent_written(std::uint32_t parent);

  // ---- waiting, recovering, cancelling ----
  // How long to wait for a change before asking the dongle: at most `wait`, and no later
  // than the oldest parent's deadline.
  Duration change_wait(Duration wait) const;
  // The scope of a batch STATUS when one is due: a batch open, quiet for `quiet`, with no
  // deadline passed.
  std::optional<BatchScope> status_due(Duration quiet) const;
  enum class StatusApplied : std::uint8_t { Unchanged, Changed };
  // A batch STATUS (or CANCEL) answer.
  std::variant<StatusApplied, Refusal> apply_status(const dp::BatchReply& reply);
  // STATUS TX after a batch STATUS: the running batch's grants; the child grant to raise
  // the session's by (none: no batch runs).
  std::variant<std::optional<std::uint32_t>, Refusal> apply_tx_page(const dp::TxStatus& page, std::uint32_t parent_grant);
  enum class Drain : std::uint8_t { Drained, Gone, Pending };
  struct Overdue {
    std::uint32_t parent;
  };
  // Whether the batch has drained (then it is cleared), or a parent's deadline passed.
  std::variant<Drain, Overdue> drain_state();
  // CANCEL: the running batch's scope, marked as cancelled by us; none when none runs.
  std::optional<BatchScope> request_cancel();
  // After CANCEL: whether the batch has ended (then it is cleared).
  Drain cancel_state();

  // ---- inbound ----
  void tx_accepted(TunnelSessionState& session, const dp::TxAccepted& receipt) override;
  void stream_event(TunnelSessionState& session, const dp::TunnelFrame& frame) override;

 private:
  struct ParentDeadline {
    std::uint32_t parent = 0;
    Clock::time_point deadline;
  };
  struct BatchWindow {
    dp::StreamWindow window;
    std::deque<ParentDeadline> deadlines;
    std::uint32_t transmit_revision = 0;
    Clock::time_point last_progress;
    Clock::time_point started;
    std::uint64_t high_water = 0;  // the most parents in flight at once
    bool open = false, done = false, cancel_requested = false, ended = false;
  };
  bool batch_running() const;
  bool oldest_deadline_passed() const;
  void note_progress();
  std::optional<dp::StreamReason> finish(const dp::BatchDone& done);
  std::variant<std::optional<std::uint32_t>, Refusal, std::monostate> apply_capacity(const dp::Capacity& event);
  std::optional<Refusal> apply_batch_done(const dp::BatchDone& done, bool& changed);

  mutable std::mutex lock_;
  StreamMode mode_ = StreamMode::Plain;
  StreamParams params_;
  std::optional<BatchWindow> batch_;
};

}  // namespace tamri::dongle::tunnel_stream
