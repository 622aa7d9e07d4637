// The HID layer and a control session through the test seam's HID folder, against the
// simulated dongle running as a separate program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

#include "dongle/control/control.h"
#include "dongle/dongle_fixture.h"
#include "platform/environment.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/time_scale.h"

namespace tamri::dongle_test {
using namespace tamri::dongle;
namespace {

// The simulated dongle program, spoken to one JSON line at a time.
class SimDongleProgram {
 public:
  SimDongleProgram(const std::string& folder, const std::string& form) {
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps the parent's pipe ends from leaking into the started program: if it held the
    // write end of its own input, closing in_ would never give it an end of file.
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    test::ChildOptions pipes;
    pipes.in = to_child[0];
    pipes.out = from_child[1];
    // Once the child runs, the parent closes its copies of the child's two ends: with
    // from_child[1] still open here, a read from out_ would block instead of ending when the
    // program exits.
    program_ = test::ChildProcess({TAMRI_SIM_DONGLE_PROGRAM, folder, form}, pipes);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  // Asks the program to quit and closes its input as well, then waits up to 10 s (scaled) before
  // stop(). out_ is closed last, so the program can still write while it ends.
  ~SimDongleProgram() {
    std::fputs("{\"cmd\":\"quit\"}\n", in_);
    std::fflush(in_);
    std::fclose(in_);
    (void)program_.wait_for_end(test::scaled(std::chrono::milliseconds(10'000)));
    program_.stop();
    std::fclose(out_);
  }

  // Blocks until a line arrives. End of file gives an empty string, which ask() turns into a
  // discarded JSON value.
  std::string read_line() {
    char buffer[8192];
    if (!std::fgets(buffer, sizeof buffer, out_)) return {};
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // Commands and answers go in step: an answer left unread would be taken for the next command's.
  // The flush is needed because a stream on a pipe is fully buffered, and parsing with exceptions
  // off yields a discarded value on bad text instead of throwing.
  nlohmann::json ask(const nlohmann::json& command) {
    std::fputs((command.dump() + "\n").c_str(), in_);
    std::fflush(in_);
    return nlohmann::json::parse(read_line(), nullptr, false);
  }

 private:
  test::ChildProcess program_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

class SeamTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SeamTest, ListStartChangeModeAndUnplug) {
  test::ScopedCapture capture;
  test::ScratchDir folder;
  SimDongleProgram program(folder.path().string(), GetParam());
  // Reading "ready" waits for the program and also takes that line off the pipe, so the first
  // ask() gets its own answer.
  ASSERT_EQ(program.read_line(), "ready");

  platform::MapEnvironment environment;
  environment.set("TAMRI_TEST_HIDRAW_DIR", folder.path().string());
  auto backend = HidBackend::create(program_hid_contexts(environment));
  ASSERT_TRUE(backend) << backend.error();
  auto listed = (*backend)->refresh_hid_backend();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (AttachedDongle{"Zorpel Dongle", default_id(), true, true}));

  runtime::Runtime rt;
  auto link = (*backend)->open_hid_path(default_id(), LinkKind::Control);
  ASSERT_TRUE(link);
  SessionTimings timings;
  // Far above the program's answer times: none runs out here.
  timings.reply = test::scaled(5s);
  timings.mode_completion = test::scaled(5s);
  // Atomic because the callback may run on the runtime's thread while the test thread polls the
  // count.
  std::atomic<int> publications{0};
  auto session = start_control_session(std::move(*link), timings, [&](const ControlState&) { ++publications; },
                                       rt.executor());
  ASSERT_TRUE(session);
  ASSERT_TRUE(test::eventually([&] { return publications > 0; }));

  auto mode = rt.block_on((*session)->set_mode(DongleMode::Gaming, std::nullopt));
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ(**mode, SetModeResult::Applied);
  auto requests = program.ask({{"cmd", "requests"}});
  std::vector<std::pair<int, std::string>> seen;
  for (auto& r : requests["requests"]) seen.emplace_back(r["opcode"].get<int>(), r["payload"].get<std::string>());
  // The whole sequence is compared, so an extra or reordered request fails too. In "01ff" the
  // first byte is the mode and ff stands for the absent transport; with a transport of "classic"
  // the same mode goes out as 01 01.
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, ""}, {3, "01"}, {4, ""}, {10, ""}, {16, "01ff"}}));

  // A refused mode change travels back from the program's script.
  program.ask({{"cmd", "script"}, {"opcode", 16}, {"status", 19}, {"events", "none"}});
  auto refused = rt.block_on((*session)->set_mode(DongleMode::Hq, std::nullopt));
  // The scripted status 19 is an error of the inner result; the outer one still holds, because the
  // task itself ran to its end.
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(std::string((*refused).error().code), "dongle_busy");

  program.ask({{"cmd", "unplug"}});
  // The session learns of the unplugging in its own time, so its end is polled for and the log is
  // searched only afterwards.
  EXPECT_TRUE(test::eventually([&] { return (*session)->ended(); }));
  bool link_ended = false;
  for (auto& r : capture.records())
    if (r.line() == "dongle control link ended error=Disconnected") link_ended = true;
  EXPECT_TRUE(link_ended);
  EXPECT_EQ(rt.block_on((*session)->read_peer())->error().detail, "control session ended");
  EXPECT_TRUE((*backend)->refresh_hid_backend().empty());
  rt.block_on((*session)->close());
}

// A dongle whose node cannot be opened (the user has no access to it) is not listed:
// telling a dongle apart needs its collections' descriptors, read through the open node.
TEST(SeamListing, ADongleWhoseNodeCannotBeOpenedIsNotListed) {
  test::ScopedCapture capture;
  test::ScratchDir folder;
  // The three collections' descriptors are joined into one, so the single node hidraw0 describes a
  // whole dongle.
  sim::Bytes descriptor = sim::update_descriptor();
  for (const auto& more : {sim::control_descriptor(), sim::tunnel_descriptor()})
    descriptor.insert(descriptor.end(), more.begin(), more.end());
  std::string hex;
  for (auto b : descriptor) hex += fmt::format("{:02x}", b);
  // The node's description is there; its socket, the node itself, cannot be opened.
  std::ofstream(folder.path() / "hidraw0.json")
      << nlohmann::json{{"vendor_id", 2578}, {"product_id", 16391}, {"interface_number", 0},
                        {"serial_number", "0123456789AB"}, {"product_string", "Zorpel Dongle"},
                        {"report_descriptor", hex}}
             .dump();
  platform::MapEnvironment environment;
  environment.set("TAMRI_TEST_HIDRAW_DIR", folder.path().string());
  auto backend = HidBackend::create(program_hid_contexts(environment));
  ASSERT_TRUE(backend) << backend.error();
  EXPECT_TRUE((*backend)->refresh_hid_backend().empty());
  std::vector<test::CapturedRecord> skips;
  for (const auto& r : capture.records())
    if (r.message == "dongle DFU collection skipped") skips.push_back(r);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].level, logging::Level::Debug);
  EXPECT_EQ(skips[0].field("reason"), "CannotOpen");
  EXPECT_EQ(skips[0].field("serial"), "0123456789AB");
  EXPECT_EQ(skips[0].field("path"), (folder.path() / "hidraw0.sock").string());
  // A dongle that was skipped in the listing is unknown to the backend: opening it by id gives
  // not_found, not the node's own open failure.
  EXPECT_EQ((*backend)->open_hid_path(default_id(), LinkKind::Control).error(), LinkError::not_found());
}

INSTANTIATE_TEST_SUITE_P(NodeForms, SeamTest, ::testing::Values("shared", "separate"));

}  // namespace
}  // namespace tamri::dongle_test
