// The interface of one headset link: the session sends whole GAIA frames through it
// and closes it; whoever opens a link also gets the receiver of its incoming bytes.
// Implemented by the RFCOMM link, the dongle tunnel link and the firmware-update lease,
// whose lender also gives the update a reopener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "runtime/channel.h"
#include "transport/transport_error.h"

namespace tamri::transport {

using Bytes = std::vector<std::uint8_t>;

// A link's batched image stream for firmware updates (the dongle tunnel has one).
class UpgradeStream {
 public:
  virtual ~UpgradeStream() = default;
  // Switches the stream on for the current upgrade lease with the headset's maximum
  // receive packet size just read on the link; answers the geometry the dongle took.
  virtual boost::asio::awaitable<tamri::expected<std::uint32_t, TransportError>> opt_in(std::uint32_t max_rx) = 0;
  // Announces a batch that will carry `planned` image bytes; the image's data packets
  // are then written without waiting for each one's acceptance.
  virtual boost::asio::awaitable<tamri::expected<void, TransportError>> begin_batch(std::uint32_t planned) = 0;
  // Image bytes written into the running batch and not yet accepted (0 without a batch).
  virtual std::uint32_t window_credit() = 0;
  // Waits until the running batch has been taken over whole.
  virtual boost::asio::awaitable<tamri::expected<void, TransportError>> await_batch() = 0;
};

class HeadsetLink {
 public:
  virtual ~HeadsetLink() = default;
  // One complete outgoing unit, sent as it is.
  virtual boost::asio::awaitable<tamri::expected<void, TransportError>> send(std::span<const std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<tamri::expected<void, TransportError>> close() = 0;
  // The largest payload one packet carries; none when the link sets no limit.
  virtual std::optional<std::size_t> max_payload() const = 0;
  virtual std::shared_ptr<UpgradeStream> upgrade_stream() const = 0;
};

// The receiving end of a link's incoming bytes: arbitrary slices of the byte stream;
// its end means the link is gone.
using IncomingReceiver = runtime::Receiver<Bytes>;

struct OpenedLink {
  std::shared_ptr<HeadsetLink> link;
  IncomingReceiver incoming;
};

// What a firmware update holds to get a new link after it lost its own (a drop, or the
// headset's reboot): whoever lent it the link opens the next one. None: no link came.
class LinkReopener {
 public:
  virtual ~LinkReopener() = default;
  virtual boost::asio::awaitable<std::optional<OpenedLink>> reopen() = 0;
};

}  // namespace tamri::transport
