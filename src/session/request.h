// One GAIA request as clients hand it to the session actor, the key under which it
// waits for its reply, and the actor's request store: the queue with coalescing and
// the in-flight map. The store is generic over the reply handle so it stays free of
// channels and can be exercised on its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/gaia.h"

namespace tamri::session {

using Clock = std::chrono::steady_clock;

// An option's time (nanoseconds) as the session's clock counts it.
inline Clock::duration to_clock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

enum class RequestOrigin : std::uint8_t { User = 0, Internal = 1, Probe = 2 };
const char* origin_name(RequestOrigin origin);

// Coalescing classes, numbered as the session's queue numbers them. A newer queued request
// replaces an older one of its class (EqBandGain: of the same band, its sub key) and a
// class has one request in flight at most; Never is exempt from both.
enum class CoalesceClass : std::uint8_t {
  TransparencyStep = 0,
  EqSetSelection = 1,
  EqBandGain = 2,
  EqGains = 3,
  PromptVolume = 4,
  BatteryPoll = 5,
  StatisticsPoll = 6,
  Never = 7,
};

struct SessionRequest {
  std::vector<std::uint8_t> payload;
  std::uint32_t key = 0;  // vendor in bits 0..15, command word in bits 16..31
  std::optional<Clock::duration> timeout;  // none: the session's request time-out
  CoalesceClass coalesce_class = CoalesceClass::Never;
  std::uint8_t sub_key = 0;
  bool counts_for_liveness = true;  // a silent time-out counts against the link
  bool expect_reset = false;
  RequestOrigin origin = RequestOrigin::User;

  // The kinds of request, each with the session's time-out unless it names its own, and
  // each counting a silent time-out against the link unless it says otherwise.
  // A user's command: never coalesced unless it names its class (and, for EqBandGain,
  // the band as `sub_key`).
  static SessionRequest user(protocol::GaiaPacket packet, CoalesceClass coalesce_class = CoalesceClass::Never,
                             std::uint8_t sub_key = 0);
  // A user's command after which the headset is expected to drop the link (a reset).
  static SessionRequest expecting_reset(protocol::GaiaPacket packet);
  // What the session sends on its own account (the handshake, the reads that follow a
  // notification, the polls, an update's transport parameters): never coalesced unless
  // it is a poll of a class.
  static SessionRequest internal(protocol::GaiaPacket packet, CoalesceClass coalesce_class = CoalesceClass::Never);
  // An internal request with a time-out of its own whose silence says nothing about the
  // link (the legacy version probe, which newer headsets leave unanswered).
  static SessionRequest uncounted(protocol::GaiaPacket packet, Clock::duration timeout);
  // The liveness probe after a silent time-out, with its own time-out.
  static SessionRequest probe(protocol::GaiaPacket packet, Clock::duration timeout);
};

inline constexpr std::uint32_t make_request_key(std::uint16_t vendor, std::uint16_t command) {
  return static_cast<std::uint32_t>(vendor) | (static_cast<std::uint32_t>(command) << 16);
}
inline constexpr std::uint16_t key_vendor(std::uint32_t key) { return static_cast<std::uint16_t>(key & 0xFFFF); }
inline constexpr std::uint16_t key_command(std::uint32_t key) { return static_cast<std::uint16_t>(key >> 16); }

// The identity a request, its response and its error reply share.
struct RequestKey {
  bool v3 = true;
  std::uint16_t vendor = 0;
  std::uint16_t feature_or_command = 0;  // V3: feature; Legacy: the command without its ack bit
  std::uint8_t id = 0;                   // V3 only
  friend bool operator==(const RequestKey&, const RequestKey&) = default;
};

RequestKey request_key_of(std::uint16_t vendor, std::uint16_t command);
inline RequestKey request_key_of(std::uint32_t key) { return request_key_of(key_vendor(key), key_command(key)); }
// "V3 { vendor: 29, feature: 5, id: 6 }" / "Legacy { vendor: 10, command: 768 }".
std::string key_debug(const RequestKey& key);

struct RequestKeyHash {
  std::size_t operator()(const RequestKey& k) const noexcept {
    return (static_cast<std::size_t>(k.v3) << 40) ^ (static_cast<std::size_t>(k.vendor) << 24) ^
           (static_cast<std::size_t>(k.feature_or_command) << 8) ^ k.id;
  }
};

// What a finished request (answered or expired) leaves behind for the liveness logic.
struct CompletedRequest {
  Clock::time_point sent_at;
  RequestKey key;
  bool counts_for_liveness = false;
  bool expect_reset = false;
  RequestOrigin origin = RequestOrigin::User;
};

// Reply must be movable and offer `void answer(Answer)` via the Answerer functor given
// to the operations that answer; a missing reply (polls, probe) is std::nullopt.
template <class Reply>
class RequestQueue {
 public:
  struct Queued {
    SessionRequest request;
    std::optional<Reply> reply;
  };
  struct InFlight {
    std::optional<Reply> reply;
    Clock::time_point sent_at;
    Clock::time_point deadline;
    CoalesceClass coalesce_class = CoalesceClass::Never;
    std::uint8_t sub_key = 0;
    bool counts_for_liveness = false;
    bool expect_reset = false;
    RequestOrigin origin = RequestOrigin::User;
  };

  RequestQueue(Clock::duration default_timeout, std::size_t max_in_flight)
      : default_timeout_(default_timeout), limit_(max_in_flight == 0 ? 1 : max_in_flight) {}

  std::size_t in_flight_count() const { return in_flight_count_; }
  std::size_t queued_count() const { return queued_.size(); }
  std::size_t limit() const { return limit_; }

  // Appends with coalescing; the replaced older request (if any) is handed to `superseded`.
  template <class OnSuperseded>
  bool push(SessionRequest request, std::optional<Reply> reply, OnSuperseded&& superseded) {
    bool replaced = false;
    if (request.coalesce_class != CoalesceClass::Never) {
      auto it = std::find_if(queued_.begin(), queued_.end(), [&](const Queued& q) { return same_kind(q.request, request); });
      if (it != queued_.end()) {
        auto old = std::move(it->reply);
        queued_.erase(it);
        replaced = true;
        if (old) superseded(std::move(*old));
      }
    }
    queued_.push_back(Queued{std::move(request), std::move(reply)});
    return replaced;
  }

  // Puts a request ahead of every queued one, without coalescing (the liveness probe).
  void push_front(SessionRequest request, std::optional<Reply> reply) {
    queued_.push_front(Queued{std::move(request), std::move(reply)});
  }

  // Takes the front request when it may go now and registers it in flight; `on_sent`
  // sees its reply (when it has one).
  template <class OnSent>
  std::optional<std::pair<std::vector<std::uint8_t>, std::uint32_t>> next_sendable(Clock::time_point now,
                                                                                    OnSent&& on_sent) {
    if (in_flight_count_ >= limit_ || queued_.empty()) return std::nullopt;
    const SessionRequest& front = queued_.front().request;
    if (front.coalesce_class != CoalesceClass::Never) {
      for (const auto& [key, seq] : in_flight_)
        for (const auto& f : seq)
          if (f.coalesce_class == front.coalesce_class && (front.coalesce_class != CoalesceClass::EqBandGain || f.sub_key == front.sub_key))
            return std::nullopt;
    }
    Queued q = std::move(queued_.front());
    queued_.pop_front();
    InFlight f;
    f.reply = std::move(q.reply);
    if (f.reply) on_sent(*f.reply);
    f.sent_at = now;
    f.deadline = now + q.request.timeout.value_or(default_timeout_);
    f.coalesce_class = q.request.coalesce_class;
    f.sub_key = q.request.sub_key;
    f.counts_for_liveness = q.request.counts_for_liveness;
    f.expect_reset = q.request.expect_reset;
    f.origin = q.request.origin;
    in_flight_[request_key_of(q.request.key)].push_back(std::move(f));
    ++in_flight_count_;
    return std::make_pair(std::move(q.request.payload), q.request.key);
  }

  std::optional<std::pair<std::vector<std::uint8_t>, std::uint32_t>> next_sendable(Clock::time_point now) {
    return next_sendable(now, [](Reply&) {});
  }

  std::optional<RequestOrigin> in_flight_origin(const RequestKey& key) const {
    auto it = in_flight_.find(key);
    if (it == in_flight_.end() || it->second.empty()) return std::nullopt;
    return it->second.front().origin;
  }

  // Removes the oldest in-flight request of the key and hands its reply to `answer`.
  template <class Answer>
  std::optional<CompletedRequest> match(const RequestKey& key, Answer&& answer) {
    auto it = in_flight_.find(key);
    if (it == in_flight_.end() || it->second.empty()) return std::nullopt;
    InFlight f = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) in_flight_.erase(it);
    --in_flight_count_;
    if (f.reply) answer(std::move(*f.reply));
    return CompletedRequest{f.sent_at, key, f.counts_for_liveness, f.expect_reset, f.origin};
  }

  // Whether a request after which the headset is expected to drop the link (a reset)
  // has gone out and awaits its answer.
  bool reset_in_flight() const {
    for (const auto& [key, seq] : in_flight_)
      for (const auto& f : seq)
        if (f.expect_reset) return true;
    return false;
  }

  // Removes every in-flight request whose deadline is at or before now; oldest first.
  template <class OnExpired>
  std::vector<CompletedRequest> expire(Clock::time_point now, OnExpired&& expired) {
    std::vector<CompletedRequest> out;
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      auto& seq = it->second;
      for (auto f = seq.begin(); f != seq.end();) {
        if (f->deadline <= now) {
          out.push_back(CompletedRequest{f->sent_at, it->first, f->counts_for_liveness, f->expect_reset, f->origin});
          if (f->reply) expired(std::move(*f->reply));
          f = seq.erase(f);
          --in_flight_count_;
        } else {
          ++f;
        }
      }
      if (seq.empty()) it = in_flight_.erase(it);
      else ++it;
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sent_at < b.sent_at; });
    return out;
  }

  std::optional<Clock::time_point> earliest_deadline() const {
    std::optional<Clock::time_point> best;
    for (const auto& [key, seq] : in_flight_)
      for (const auto& f : seq)
        if (!best || f.deadline < *best) best = f.deadline;
    return best;
  }

  // Answers every queued request through `fail` and empties the queue.
  template <class Fail>
  void fail_queued(Fail&& fail) {
    auto queued = std::move(queued_);
    queued_.clear();
    for (auto& q : queued)
      if (q.reply) fail(std::move(*q.reply));
  }

  // fail_queued, then the same for every in-flight request.
  template <class Fail>
  void drain(Fail&& fail) {
    fail_queued(fail);
    auto in_flight = std::move(in_flight_);
    in_flight_.clear();
    in_flight_count_ = 0;
    for (auto& [key, seq] : in_flight)
      for (auto& f : seq)
        if (f.reply) fail(std::move(*f.reply));
  }

 private:
  static bool same_kind(const SessionRequest& a, const SessionRequest& b) {
    return a.coalesce_class == b.coalesce_class && (a.coalesce_class != CoalesceClass::EqBandGain || a.sub_key == b.sub_key);
  }

  Clock::duration default_timeout_;
  std::size_t limit_;
  std::deque<Queued> queued_;
  std::unordered_map<RequestKey, std::deque<InFlight>, RequestKeyHash> in_flight_;
  std::size_t in_flight_count_ = 0;
};

}  // namespace tamri::session
