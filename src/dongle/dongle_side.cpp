// The dongle side before a dongle service registers.
#include "dongle/dongle_side.h"

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "session/client.h"
#include "transport/headset_link.h"
#include "transport/transport_error.h"

namespace tamri::dongle {
namespace {

using LinkResult = expected<transport::OpenedLink, transport::TransportError>;

class UnreachableDongle final : public session::LinkConnector {
 public:
  boost::asio::awaitable<LinkResult> open(std::string, bool) override {
    // The refusal arrives as the awaited result, so callers handle it like any other connector's
    // failure; both arguments are ignored.
    co_return unexpected(transport::TransportError::device_unreachable("the dongle is not connected"));
  }
};

}  // namespace

// The connector holds no state, so it may outlive the NoDongles that made it.
std::shared_ptr<session::LinkConnector> NoDongles::dongle_connector() { return std::make_shared<UnreachableDongle>(); }

}  // namespace tamri::dongle
