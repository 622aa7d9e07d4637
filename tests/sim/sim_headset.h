// A simulated headset: a GAIA peer on the far end of an in-memory or socketpair
// HeadsetLink. It reads the host's frames and requests with its own code (sim_gaia.h),
// answers a request that breaks its command's layout with an error and records the
// broken rule. It answers from a profile, can be scripted per command (delays, silence,
// error statuses, malformed or split replies, unrelated frames first, late duplicates)
// and driven by events (notifications, bursts, drops, silence, chatter, stalled reads,
// reboots), and logs every frame it received. Every member may be called from any
// thread (tests script it from their own thread while the session runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "protocol/device_state.h"
#include "protocol/features.h"
#include "protocol/gaia.h"
#include "runtime/channel.h"
#include "runtime/watch.h"
#include "session/client.h"
#include "sim/sim_gaia.h"
#include "sim/sim_upgrade.h"
#include "transport/headset_link.h"

namespace tamri::sim {

using Bytes = std::vector<std::uint8_t>;
using Duration = std::chrono::steady_clock::duration;

struct HeadsetProfile {
  std::vector<protocol::FeatureVersion> features = {{0, 1}, {5, 1}, {7, 1}, {8, 1}, {12, 1}, {13, 1}, {31, 3}};
  std::size_t features_per_page = 0;  // 0: all on one page
  bool answer_legacy = true;
  std::array<std::uint8_t, 3> api_version = {3, 1, 0};
  std::string app_version = "3.4.0";
  std::string serial = "SN0001";
  std::string variant = "qmx702";
  std::vector<std::uint8_t> battery_ids = {0};
  std::map<std::uint8_t, std::uint8_t> battery_levels = {{0, 80}};
  std::uint8_t anc_state = 1;  // control 1 on
  std::uint8_t anc_modes = 2;
  std::uint8_t anc_mode = 1;
  std::array<std::uint8_t, 5> leakthrough = {2, 5, 3, static_cast<std::uint8_t>(-10), 2};
  std::uint8_t leakthrough_step = 2;
  bool eq_present = true;
  std::vector<std::uint8_t> eq_presets = {0, 1, 2, 63};
  std::uint8_t eq_selected = 1;
  std::uint8_t eq_bands = 0;
  std::map<std::uint8_t, std::int16_t> eq_gains;  // user-set gains in 1/60 dB by band (absent: 0)
  std::array<std::int8_t, 4> prompt_volume = {-30, -6, 3, -18};  // min, max, step, current
  bool auracast_supported = true;
  std::uint8_t name_max_prefix = 16;
  std::string name_model = "QMX70.2";
  std::string name_prefix = "Anna's";
  // The broadcast source a scan finds.
  protocol::AuracastSource auracast_source{0x123456, 1, -60, 1, {1, 2, 3, 4, 5, 6}, "Hall"};
  std::uint32_t max_rx_packet = 264;
};

// How the headset treats one request word (its first `times` uses; 0 = always).
struct Override {
  std::optional<Duration> delay;
  bool no_reply = false;
  std::optional<std::uint8_t> error_status;
  std::optional<Bytes> raw_reply;          // sent instead of the reply (malformed frames)
  std::optional<Bytes> reply_payload;      // the reply with this payload
  bool split_reply = false;                // the reply frame in two pieces
  std::vector<protocol::GaiaPacket> before;  // unrelated frames sent first
  int late_duplicates = 0;                 // the reply again, after `duplicate_gap`
  Duration duplicate_gap = std::chrono::milliseconds(5);
  bool drop_link = false;                  // drops the link instead of answering (a reset)
  int times = 0;
};

inline Override no_reply(int times = 0) {
  Override o;
  o.no_reply = true;
  o.times = times;
  return o;
}
inline Override error_reply(std::uint8_t status, int times = 0) {
  Override o;
  o.error_status = status;
  o.times = times;
  return o;
}
inline Override reply_payload(Bytes payload, int times = 0) {
  Override o;
  o.reply_payload = std::move(payload);
  o.times = times;
  return o;
}
inline Override delayed(Duration delay, int times = 0) {
  Override o;
  o.delay = delay;
  o.times = times;
  return o;
}

enum class ConnectStep { Succeed, Fail, Hang, Delay };
struct ConnectScript {
  ConnectStep step = ConnectStep::Succeed;
  Duration delay{};
  transport::TransportError error = transport::TransportError::device_unreachable("simulated headset is off");
};

class SimHeadset : public std::enable_shared_from_this<SimHeadset> {
 public:
  SimHeadset(runtime::Executor executor, HeadsetProfile profile);
  ~SimHeadset();

  // A fresh link to the headset (the previous one is dropped).
  transport::OpenedLink attach_memory_link();
  transport::OpenedLink attach_socketpair_link();
  bool use_socketpair = false;  // what the connector opens
  // Serves a connected stream socket (the headset's end; the session is at the other)
  // as the new link; the previous one is dropped. Takes the descriptor over.
  void attach_accepted_socket(int fd);

  void override_command(std::uint16_t word, Override behaviour);
  void clear_overrides();
  HeadsetProfile& profile() { return profile_; }

  // Events.
  void notify(const protocol::GaiaPacket& packet);
  void send_raw(Bytes bytes);
  void burst(const std::vector<protocol::GaiaPacket>& packets);
  void drop_link();
  void set_silent(bool silent);        // reads and ignores everything
  void set_answering(bool answering);  // false: logs frames but answers nothing (raw peer)
  void stall_reads(bool stalled);      // sends on the link do not complete
  void hang_close(bool hang);          // closing the link never completes
  void start_chatter(protocol::GaiaPacket packet, Duration period);
  void stop_chatter();
  // Drops the link and refuses connects for `down_for`; a new link then answers the
  // post-reboot transport negotiation like any other.
  void reboot(Duration down_for);
  // How many times it has gone down to reboot.
  int reboots() const;
  bool link_up() const;
  int links_opened() const;
  // True while a connect would be refused (switched off, or down after a reboot).
  bool refusing_connects() const;

  // The firmware update's side (see SimUpgrade).
  void script_upgrade(UpgradeScript script);
  UpgradeRecord upgrade_record() const;

  // The log.
  std::vector<protocol::GaiaPacket> received() const;
  std::vector<std::uint16_t> received_words() const;
  std::vector<Bytes> received_raw() const;
  void clear_log();
  // The rules broken by what the host sent (damaged frames, requests that do not fit
  // their command, update packets that do not fit theirs), in arrival order.
  std::vector<std::string> refusals() const;

  // The scripted connector: each open takes the next step; with the script empty it
  // succeeds unless the headset is rebooting or switched off.
  std::shared_ptr<session::LinkConnector> connector();
  void script_connects(std::vector<ConnectScript> steps);
  void set_reachable(bool reachable);
  int connect_attempts() const;
  std::vector<bool> connect_post_reboot_flags() const;

  struct LinkEnd;
  // What the far end of a link hands the headset (its reader or the in-memory send).
  void on_bytes(const std::shared_ptr<LinkEnd>& end, std::span<const std::uint8_t> bytes);
  // on_bytes unless that end of the link is closed; false then.
  bool deliver_to_headset(const std::shared_ptr<LinkEnd>& end, std::span<const std::uint8_t> bytes);
  bool stalled() const;
  bool closing_hangs() const;

 private:
  friend class SimConnector;
  friend class MemoryLink;
  friend class SocketLink;

  void answer(const std::shared_ptr<LinkEnd>& end, const protocol::GaiaPacket& request);
  std::optional<protocol::GaiaPacket> reply_for(const protocol::GaiaPacket& request);
  // What the headset reports after it accepted a set request: the new state.
  std::vector<protocol::GaiaPacket> notifications_after(const protocol::GaiaPacket& request);
  void queue_out(const std::shared_ptr<LinkEnd>& end, Bytes bytes, Duration delay = {});
  std::shared_ptr<LinkEnd> new_end();
  void serve_socket(const std::shared_ptr<LinkEnd>& end,
                    std::shared_ptr<boost::asio::local::stream_protocol::socket> headset_socket);
  std::shared_ptr<LinkEnd> current() const { return current_; }

  runtime::Executor executor_;
  mutable std::recursive_mutex mutex_;  // everything below but the log
  HeadsetProfile profile_;
  std::map<std::uint16_t, Override> overrides_;
  std::shared_ptr<LinkEnd> current_;
  bool silent_ = false;
  bool answering_ = true;
  bool hang_close_ = false;
  // Whether sends on the in-memory link are held; a held send waits for a change.
  runtime::WatchSender<bool> stall_ = runtime::watch(false).first;
  std::optional<runtime::TaskHandle<void>> chatter_;
  std::chrono::steady_clock::time_point down_until_{};
  int reboots_ = 0;
  bool reachable_ = true;
  std::deque<ConnectScript> script_;
  int links_opened_ = 0;
  std::optional<protocol::AuracastSource> joined_;  // the broadcast being joined
  SimUpgrade upgrade_;

  mutable std::mutex log_mutex_;
  std::vector<protocol::GaiaPacket> log_;
  std::vector<Bytes> raw_log_;
  std::vector<std::string> refusals_;
  void refuse(std::string rule);
  int connect_attempts_ = 0;
  std::vector<bool> post_reboot_flags_;
};

// A GAIA packet of vendor 0x001D.
protocol::GaiaPacket gaia(std::uint16_t word, Bytes payload = {});

}  // namespace tamri::sim
