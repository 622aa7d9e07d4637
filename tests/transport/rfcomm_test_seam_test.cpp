// The test build's Unix-socket stand-in for the RFCOMM connect: the socket named by the
// parsed address, whatever form the id had; no socket or no listener is a missing service.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "transport/rfcomm_test_seam.h"

namespace tamri::transport {
namespace {

TEST(RfcommTestSeam, ConnectsTheSocketNamedByTheAddress) {
  platform::MapEnvironment env;
  EXPECT_EQ(test_seam_rfcomm_platform(env), nullptr);
  char dir_template[] = "/tmp/tamri-rfcomm-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  env.set("TAMRI_TEST_RFCOMM_DIR", dir);
  auto platform = test_seam_rfcomm_platform(env);
#ifndef TAMRI_TEST_SEAMS
  EXPECT_EQ(platform, nullptr);
  GTEST_SKIP() << "a build without the test seams reads no variable";
#endif
  ASSERT_NE(platform, nullptr);

  auto missing = rfcomm_connect("aabbccddeeff", *platform);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TransportError::Kind::DeviceUnreachable);

  const std::string path = dir + "/AA:BB:CC:DD:EE:FF";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bound but not listening: refused, still a missing service.
  auto refused = rfcomm_connect("AA-BB-CC-DD-EE-FF", *platform);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportError::Kind::DeviceUnreachable);

  ASSERT_EQ(::listen(listener, 1), 0);
  auto connected = rfcomm_connect("aa:bb:cc:dd:ee:ff", *platform);
  ASSERT_TRUE(connected) << connected.error().text;
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(connected->get(), "x", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(peer, &got, 1), 1);
  EXPECT_EQ(got, 'x');
  ::close(peer);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tamri::transport
