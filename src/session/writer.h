// The link writer: one task per attached link that hands the actor's frames to the
// link one at a time, each under the write time-out, and reports its first failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "session/commands.h"
#include "transport/headset_link.h"

namespace tamri::session {

struct WriterMessage {
  std::optional<runtime::OneShotSender<LeaseSendAnswer>> done;  // lease frames only
  Bytes frame;
};

struct WriteFailure {
  std::string error;  // the TransportError's display text
  std::uint64_t generation = 0;
};

boost::asio::awaitable<void> run_link_writer(std::chrono::nanoseconds write_timeout,
                                             std::shared_ptr<transport::HeadsetLink> link,
                                             runtime::Receiver<WriterMessage> input,
                                             runtime::Sender<WriteFailure> failures, std::uint64_t generation);

}  // namespace tamri::session
