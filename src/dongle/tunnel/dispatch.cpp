// The dispatch of the frames a tunnel channel's reader takes in: one short handler per
// frame kind, CTRL replies and DATA by their kind, events by their first payload byte.
#include "dongle/tunnel/tunnel.h"
#include "logging/log.h"

namespace tamri::dongle::tunnel {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::tunnel";
using logging::display;
using logging::field;

// One frame as its handler sees it: the channel, the frame, and the current session when
// the frame's boot pair is its own.
struct Inbound {
  DongleTunnel& tunnel;
  dp::TunnelFrame& frame;
  std::shared_ptr<TunnelSessionState> ours;
};

void on_ctrl_reply(Inbound in) { in.tunnel.answer_reply(std::move(in.frame)); }

void on_data(Inbound in) {
  if (!in.ours) return;
  const auto counter = in.frame.counter;
  const auto delivered = in.ours->deliver_data(in.frame);
  using Delivery = TunnelSessionState::Delivery;
  switch (delivered.outcome) {
    case Delivery::Taken:
    case Delivery::Repeat:
    case Delivery::Ended:
      return;
    case Delivery::Gap:
      TLOG_WARN("dongle tunnel: DATA gap; closing", field("expected", delivered.expected), field("got", counter));
      break;
    case Delivery::FellBehind:
      TLOG_WARN("dongle tunnel: the session fell behind; closing");
      break;
    case Delivery::Refused:
      break;
  }
  in.ours->close();
}

void on_link_up(Inbound in) {
  auto link_up = dp::parse_link_up(in.frame.payload);
  if (!link_up) {
    TLOG_WARN("dongle tunnel: short LINK_UP");
    return;
  }
  in.tunnel.deliver_link_up(*link_up, BootPair{in.frame.boot_nonce, in.frame.session_id});
}

void on_link_down(Inbound in) {
  if (!in.ours) return;
  auto down = dp::parse_link_down(in.frame.payload);
  if (down)
    TLOG_INFO("dongle tunnel: headset link down", field("reason", down->reason));
  else
    TLOG_INFO("dongle tunnel: headset link down", display("reason", "None"));
  in.ours->close();
  in.tunnel.release_session(in.ours);
}

void on_tx_accepted(Inbound in) {
  if (!in.ours) return;
  auto receipt = dp::parse_tx_accepted(in.frame.payload);
  if (!receipt) {
    TLOG_WARN("dongle tunnel: short TX_ACCEPTED");
    return;
  }
  if (auto stream = in.ours->stream())
    stream->tx_accepted(*in.ours, *receipt);
  else
    in.ours->accept_receipt(*receipt);
}

void on_control_complete(Inbound in) {
  auto complete = dp::parse_control_complete(in.frame.payload);
  if (!complete) {
    TLOG_WARN("dongle tunnel: short CONTROL_COMPLETE");
    return;
  }
  if (complete->owner == in.tunnel.owner) in.tunnel.answer_completion(*complete);
}

// CAPACITY and BATCH_DONE: a plain session ignores them.
void on_stream_event(Inbound in) {
  if (!in.ours) return;
  if (auto stream = in.ours->stream()) stream->stream_event(*in.ours, in.frame);
}

using Handler = void (*)(Inbound);

// The handler of an event frame, by its first payload byte.
Handler event_handler(std::uint8_t event) {
  switch (event) {
    case dp::tunnel_event::link_up: return on_link_up;
    case dp::tunnel_event::link_down: return on_link_down;
    case dp::tunnel_event::tx_accepted: return on_tx_accepted;
    case dp::tunnel_event::control_complete: return on_control_complete;
    case dp::tunnel_event::capacity:
    case dp::tunnel_event::batch_done: return on_stream_event;
    default: return nullptr;
  }
}

// The handler of a frame: CTRL replies and DATA by their kind, events by their first byte.
Handler frame_handler(const dp::TunnelFrame& frame) {
  if (frame.kind == dp::tunnel_kind::ctrl) return on_ctrl_reply;
  if (frame.kind == dp::tunnel_kind::data) return on_data;
  if (frame.payload.empty()) return nullptr;
  return event_handler(frame.payload[0]);
}

}  // namespace

void dispatch_tunnel_frame(DongleTunnel& tunnel, dp::TunnelFrame frame) {
  const auto handler = frame_handler(frame);
  if (!handler) return;
  auto ours = tunnel.session_with(BootPair{frame.boot_nonce, frame.session_id});
  handler(Inbound{tunnel, frame, std::move(ours)});
}

}  // namespace tamri::dongle::tunnel
