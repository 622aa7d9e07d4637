// The stream-socket link on socketpairs: bytes both ways, the channel's end, its
// back-pressure, a dropped receiver, and sends and closes after close. Also opening a
// Bluetooth link on the scripted platform, a caller that gives up, and the kernel's
// answer where it has no Bluetooth.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "support/co_assert.h"
#include "support/time_scale.h"
#include "transport/bluetooth.h"
#include "transport/fake_rfcomm_platform.h"
#include "transport/rfcomm_link.h"

namespace tamri::transport {
namespace {
using namespace std::chrono_literals;
using boost::asio::awaitable;

// Both ends of one connection: link_end is handed to the link under test, peer stays with the test
// and plays the headset. Each closes its descriptor when it is destroyed.
struct Pair {
  platform::UniqueFd link_end, peer;
};

// Uses EXPECT since ASSERT's bare return does not compile in a function with a result. The
// descriptors are blocking, so a read on a peer waits until bytes or the end of the stream come.
Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

// A short write counts as a failure. ASSERT leaves this helper only; the calling test runs on.
void write_all(int fd, std::string_view text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

// Nonzero while the other end has not read everything the peer wrote (the kernel counts
// the buffers held, not the bytes).
int unread_by_link(int peer) {
  // A failed ioctl leaves -1, which until_read() cannot mistake for "everything read".
  int n = -1;
  EXPECT_EQ(::ioctl(peer, SIOCOUTQ, &n), 0);
  return n;
}

// Waits (in steps of a millisecond, 10 s at most, scaled) until the link has read everything.
awaitable<bool> until_read(int peer) {
  const auto give_up = runtime::Clock::now() + tamri::test::scaled(10s);
  while (runtime::Clock::now() < give_up) {
    if (unread_by_link(peer) == 0) co_return true;
    // Awaited rather than slept through, so that this coroutine does not hold the thread that the
    // link's reader may need.
    co_await runtime::sleep_for(1ms);
  }
  // One last look, for bytes that were read during the final sleep.
  co_return unread_by_link(peer) == 0;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class StreamLinkTest : public ::testing::Test {
 protected:
  runtime::Runtime rt;

  // Blocks until the coroutine has ended, so a lambda called in the argument list outlives its own
  // body. The bodies use CO_ASSERT because gtest's ASSERT contains a plain return, which a
  // coroutine may not have.
  void run(awaitable<void> body) { ASSERT_TRUE(rt.block_on(std::move(body))); }
};

TEST_F(StreamLinkTest, CarriesBytesBothWaysAndEndsQuietlyWhenThePeerCloses) {
  run([]() -> awaitable<void> {
    auto [fd, peer] = socket_pair();
    auto opened = open_stream_link(co_await boost::asio::this_coro::executor, std::move(fd));
    // A stream socket reports no payload limit and offers no stream to upgrade to.
    EXPECT_EQ(opened.link->max_payload(), std::nullopt);
    EXPECT_EQ(opened.link->upgrade_stream(), nullptr);

    const std::uint8_t frame[] = {0xFF, 0x01, 0x00, 0x00};
    CO_ASSERT(co_await opened.link->send(frame));
    // Larger than the frame, so that extra bytes would show in the count.
    std::uint8_t got[8];
    EXPECT_EQ(::read(peer.get(), got, sizeof got), 4);
    EXPECT_EQ(got[0], 0xFF);

    write_all(peer.get(), "reply");
    auto item = co_await opened.incoming.recv();
    CO_ASSERT(item);
    EXPECT_EQ(text_of(*item), "reply");

    // Closing the far end is an ordinary end: the receiver gets Closed, and close() on the link
    // still succeeds afterwards.
    peer.reset();
    auto end = co_await opened.incoming.recv();
    CO_ASSERT(!end);
    EXPECT_EQ(end.error(), runtime::RecvError::Closed);
    EXPECT_TRUE(co_await opened.link->close());
  }());
}

TEST_F(StreamLinkTest, SixtyFourUnreadItemsStopTheReadsUntilOneIsTaken) {
  run([]() -> awaitable<void> {
    auto [fd, peer] = socket_pair();
    auto opened = open_stream_link(co_await boost::asio::this_coro::executor, std::move(fd));
    for (std::size_t i = 0; i < kIncomingCapacity; ++i) {
      write_all(peer.get(), "x");
      // Waiting after each byte makes it an item of its own; bytes written together could be
      // merged into one read, and the channel would not fill.
      CO_ASSERT(co_await until_read(peer.get()));
    }
    // The next read completes and then waits for room; the one after stays unread.
    write_all(peer.get(), "y");
    CO_ASSERT(co_await until_read(peer.get()));
    write_all(peer.get(), "z");
    // Leaves a reader that ignores the full channel enough time to take "z" and so fail the next
    // check.
    co_await runtime::sleep_for(tamri::test::scaled(20ms));
    EXPECT_GT(unread_by_link(peer.get()), 0);

    // Frees one place: the waiting "y" moves into the channel, and the reader goes on to take "z"
    // from the socket, which is what until_read() then sees.
    auto first = co_await opened.incoming.recv();
    CO_ASSERT(first);
    EXPECT_EQ(text_of(*first), "x");
    CO_ASSERT(co_await until_read(peer.get()));
    // Starts at 1 because the first "x" is already taken; "y" and "z" must follow in the order
    // written, with nothing lost.
    for (std::size_t i = 1; i < kIncomingCapacity; ++i) EXPECT_EQ(text_of(*co_await opened.incoming.recv()), "x");
    EXPECT_EQ(text_of(*co_await opened.incoming.recv()), "y");
    EXPECT_EQ(text_of(*co_await opened.incoming.recv()), "z");
    EXPECT_TRUE(co_await opened.link->close());
  }());
}

TEST_F(StreamLinkTest, ADroppedReceiverStopsTheReads) {
  run([]() -> awaitable<void> {
    auto [fd, peer] = socket_pair();
    auto opened = open_stream_link(co_await boost::asio::this_coro::executor, std::move(fd));
    { auto gone = std::move(opened.incoming); }
    write_all(peer.get(), "a");  // read, then dropped: the reader ends
    CO_ASSERT(co_await until_read(peer.get()));
    // until_read() shows only that the bytes left the socket; the reader still needs a moment to
    // find its receiver gone and stop.
    co_await runtime::sleep_for(5ms);
    write_all(peer.get(), "b");
    co_await runtime::sleep_for(tamri::test::scaled(20ms));
    // Still unread, so the reader did end with "a".
    EXPECT_GT(unread_by_link(peer.get()), 0);
    const std::uint8_t frame[] = {1, 2};
    EXPECT_TRUE(co_await opened.link->send(frame));  // the link itself stays open
  }());
}

TEST_F(StreamLinkTest, SendAfterCloseFailsWithoutWritingAndCloseTwiceIsFine) {
  run([]() -> awaitable<void> {
    auto [fd, peer] = socket_pair();
    auto opened = open_stream_link(co_await boost::asio::this_coro::executor, std::move(fd));
    EXPECT_TRUE(co_await opened.link->close());
    // The second close finds nothing left to do and reports success as well.
    EXPECT_TRUE(co_await opened.link->close());
    const std::uint8_t frame[] = {1, 2, 3};
    auto sent = co_await opened.link->send(frame);
    CO_ASSERT(!sent);
    EXPECT_EQ(sent.error(), TransportError::send_failed("link closed"));
    std::uint8_t got[4];
    // Shows two things at once: the socket is closed, and the refused frame never reached it.
    EXPECT_EQ(::read(peer.get(), got, sizeof got), 0);  // end of stream, no bytes
    EXPECT_FALSE(co_await opened.incoming.recv());
  }());
}

TEST_F(StreamLinkTest, DroppingTheLinkClosesTheSocket) {
  // close() is never called here; leaving the inner scope destroys the link and its receiver, and
  // that alone must close the socket.
  run([]() -> awaitable<void> {
    auto [fd, peer] = socket_pair();
    {
      auto opened = open_stream_link(co_await boost::asio::this_coro::executor, std::move(fd));
    }
    // Gives the runtime time to finish the teardown. The read below blocks, so a socket left open
    // would hang the test instead of failing it.
    co_await runtime::sleep_for(5ms);
    std::uint8_t got[4];
    EXPECT_EQ(::read(peer.get(), got, sizeof got), 0);
  }());
}

TEST_F(StreamLinkTest, OpenBluetoothLinkConnectsThroughThePlatform) {
  auto platform = std::make_shared<test::FakeRfcommPlatform>();
  platform->services[RfcommService::SerialPort].sdp = std::optional<std::uint8_t>{1};
  // The platform is a parameter and not a capture, so the coroutine's frame holds its own
  // reference.
  run([](std::shared_ptr<test::FakeRfcommPlatform> platform) -> awaitable<void> {
    auto opened = co_await open_bluetooth_link("AA:BB:CC:DD:EE:FF", platform);
    CO_ASSERT(opened);
    // Checked before peers[0] is used; the fake adds one far end per successful connect.
    CO_ASSERT(platform->peers.size() == 1);
    write_all(platform->peers[0].get(), "hi");
    EXPECT_EQ(text_of(*co_await opened->incoming.recv()), "hi");

    auto bad = co_await open_bluetooth_link("nothing", platform);
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error(), TransportError::connect_failed("bad device address: nothing"));
  }(platform));
}

// A connect that completes only when the test lets it.
class HeldPlatform final : public RfcommPlatform {
 public:
  // The test sets it to let connect() go on.
  std::promise<void> release;
  // Built from release, so it must be declared after it: members are initialised in the order of
  // their declaration.
  std::shared_future<void> released = release.get_future().share();
  std::promise<platform::UniqueFd> peer;
  std::promise<void> started;

  // Tells the test that the connect is under way. A promise can be set only once, so a platform
  // serves a single attempt; the channel returned leads straight to connect(), and Gaia is not
  // queried.
  tamri::expected<std::optional<std::uint8_t>, PlatformError> find_channel(BtAddress, RfcommService) override {
    started.set_value();
    return std::optional<std::uint8_t>{1};
  }
  tamri::expected<platform::UniqueFd, PlatformError> connect(BtAddress, std::uint8_t) override {
    released.wait();
    auto [fd, far] = socket_pair();
    peer.set_value(std::move(far));
    // A structured binding is not moved implicitly on return, hence the explicit move of a
    // descriptor that cannot be copied.
    return std::move(fd);
  }
};

// The order matters: the abort comes once the platform is in use but before connect() may finish,
// and the join returns while connect() is still held. Only then is it released, so its socket is
// made for a caller already gone, and must be closed by whoever receives it.
TEST_F(StreamLinkTest, AConnectWhoseCallerGaveUpClosesItsSocket) {
  auto platform = std::make_shared<HeldPlatform>();
  auto peer = platform->peer.get_future();
  auto task = rt.spawn(open_bluetooth_link("AA:BB:CC:DD:EE:FF", platform));
  platform->started.get_future().wait();
  task.abort();
  EXPECT_FALSE(task.join_blocking());
  platform->release.set_value();
  auto far = peer.get();
  pollfd p{far.get(), POLLIN, 0};
  // Bounds the wait to two seconds, since a read alone would block for good if the socket stayed
  // open. The end of the stream also makes poll() return 1.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  std::uint8_t got[4];
  EXPECT_EQ(::read(far.get(), got, sizeof got), 0);
}

// Runs only where the probe socket cannot be made; elsewhere a real connect would depend on the
// machine's radio.
TEST(KernelRfcomm, WithoutKernelBluetoothTheConnectFailsAtOnce) {
  platform::UniqueFd probe(::socket(AF_BLUETOOTH, SOCK_STREAM, 3 /* RFCOMM */));
  if (probe) GTEST_SKIP() << "this kernel has Bluetooth sockets";
  // Kept now, as later calls may overwrite errno; the expected text below is built from it.
  const int no_bluetooth = errno;
  auto fd = rfcomm_connect("AA:BB:CC:DD:EE:FF", *kernel_rfcomm_platform());
  ASSERT_FALSE(fd);
  // A kernel without Bluetooth says nothing about the headset, so the kind is not
  // DeviceUnreachable.
  EXPECT_EQ(fd.error().kind, TransportError::Kind::ConnectFailed);
  EXPECT_EQ(fd.error().text, "RFCOMM connect failed (SPP + GAIA-legacy): " + PlatformError::from_errno(no_bluetooth).text);
}

}  // namespace
}  // namespace tamri::transport
