// The stream-socket headset link and opening a Bluetooth link.
#include "transport/rfcomm_link.h"

#include <array>
#include <atomic>
#include <exception>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/expected.h"
#include "transport/bluetooth.h"

namespace tamri::transport {

namespace asio = boost::asio;
using asio::awaitable;
using Result = tamri::expected<void, TransportError>;

namespace {

// Runs a connected stream socket as a headset link on the runtime's executor. A blocking connect
// yields the descriptor, open_stream_link puts it in a shared LinkState and spawns the reader, and
// received bytes flow through a bounded channel to the receiver. Sends and close take the same
// write lock. The link, its reader and running operations share the state, so it can outlive the
// link object.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return PlatformError::from_errno(ec.value()).text;
  return ec.message();
}

// Cancellation is rethrown by the callers of this check, so that it isn't reported as a failed
// send or connect.
bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

struct LinkState {
  LinkState(runtime::Executor executor, platform::UniqueFd fd) : socket(std::move(executor), fd.release()) {}

  // Closes the descriptor once and ends the reader, also when it waits for room in the
  // channel. The runtime thread only.
  void shut(boost::system::error_code& ec) {
    // Set before the abort and the close, so that a reader that gets to run again leaves its loop.
    closed.store(true);
    if (reader) reader->abort();
    // The check lets shut run twice, as it does when close() is followed by the destructor.
    if (socket.is_open()) socket.close(ec);
  }

  asio::posix::stream_descriptor socket;
  // async_write may take several partial writes, so two sends at once could mix their bytes.
  runtime::Mutex<> write_lock;
  std::atomic<bool> closed{false};
  // Empty until open_stream_link spawns the task, since the task itself needs the finished state.
  std::optional<runtime::TaskHandle<void>> reader;
};

// Holds its own reference to the state, which therefore lives at least as long as the loop. That
// is why ~RfcommLink calls shut and doesn't rely on the state being destroyed.
awaitable<void> read_loop(std::shared_ptr<LinkState> state, runtime::Sender<Bytes> incoming) {
  std::array<std::uint8_t, kReadSize> buffer;
  while (!state->closed.load()) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await state->socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    // Waits while the channel is full; fails once the receiver is gone.
    if (!co_await incoming.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)))) co_return;
  }
}

class RfcommLink final : public HeadsetLink {
 public:
  explicit RfcommLink(std::shared_ptr<LinkState> state) : state_(std::move(state)) {}

  ~RfcommLink() override {
    // The last holder may be on any thread: the descriptor is touched on its own.
    asio::post(state_->socket.get_executor(), [state = state_] {
      boost::system::error_code ignored;
      state->shut(ignored);
    });
  }

  awaitable<Result> send(std::span<const std::uint8_t> bytes) override {
    // From here on the coroutine uses this copy and not the link, which may be dropped while it is
    // suspended.
    auto state = state_;
    auto guard = co_await state->write_lock.lock();
    // A closed link's descriptor number may already name another file.
    if (state->closed.load() || !state->socket.is_open()) co_return tamri::unexpected(TransportError::send_failed("link closed"));
    try {
      // Completes once every byte is written. The span owns nothing, so the caller must keep the
      // bytes alive until then.
      co_await asio::async_write(state->socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      co_return tamri::unexpected(TransportError::send_failed(error_text(e.code())));
    }
    co_return Result{};
  }

  awaitable<Result> close() override {
    auto state = state_;
    // Set before waiting for the lock: a write under way finishes first, but sends still queued
    // find the flag and return "link closed".
    state->closed.store(true);
    auto guard = co_await state->write_lock.lock();
    boost::system::error_code ec;
    state->shut(ec);
    // A second close finds the socket already shut, leaves ec clear and succeeds.
    if (ec) co_return tamri::unexpected(TransportError::disconnected(error_text(ec)));
    co_return Result{};
  }

  std::optional<std::size_t> max_payload() const override { return std::nullopt; }
  std::shared_ptr<UpgradeStream> upgrade_stream() const override { return nullptr; }

 private:
  std::shared_ptr<LinkState> state_;
};

}  // namespace

OpenedLink open_stream_link(runtime::Executor executor, platform::UniqueFd socket) {
  auto state = std::make_shared<LinkState>(executor, std::move(socket));
  auto [tx, rx] = runtime::channel<Bytes>(kIncomingCapacity);
  state->reader = runtime::spawn(executor, read_loop(state, std::move(tx)));
  // The link is made last, so no close() can come before the reader handle is stored.
  return OpenedLink{std::make_shared<RfcommLink>(std::move(state)), std::move(rx)};
}

awaitable<tamri::expected<OpenedLink, TransportError>> open_bluetooth_link(std::string device_id,
                                                                          std::shared_ptr<RfcommPlatform> platform) {
  // A caller that gives up leaves the connect running; the socket it yields is then
  // closed with the dropped result.
  auto connect = [id = std::move(device_id), platform = std::move(platform)] { return rfcomm_connect(id, *platform); };
  // A placeholder that lets the result be assigned inside the try block; each path that goes on
  // replaces it.
  tamri::expected<platform::UniqueFd, TransportError> socket = tamri::unexpected(TransportError::connect_failed(""));
  try {
    socket = co_await runtime::run_blocking(std::move(connect));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return tamri::unexpected(TransportError::connect_failed(e.what()));
  } catch (const std::exception& e) {
    co_return tamri::unexpected(TransportError::connect_failed(e.what()));
  }
  auto fd = TAMRI_CO_TRY(std::move(socket));
  // The coroutine's own executor, so open_stream_link is called on the thread it requires.
  auto executor = co_await asio::this_coro::executor;
  co_return open_stream_link(executor, std::move(fd));
}

}  // namespace tamri::transport
