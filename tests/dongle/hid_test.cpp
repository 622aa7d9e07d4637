// Listing and opening dongle collections on the simulated bus, in both node forms.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>

#include "dongle-hid/hidapi_context.h"
#include "dongle/dongle_fixture.h"
#include "support/eventually.h"

namespace tamri::dongle_test {
using namespace tamri::dongle;
namespace {

using dongle_hid::ReportKind;
using sim::Bytes;
using sim::SimDongle;
using sim::SimDongleOptions;

// One row: the options that shape a simulated dongle and what a refresh must make of it. An empty
// listed means the dongle must not appear; a null skip_reason means that no skip may be logged.
struct ListingCase {
  const char* name;
  SimDongleOptions options;
  std::optional<AttachedDongle> listed;
  const char* skip_reason = nullptr;
};

// The serial rows fix the rule for an address: the last twelve characters must be hex digits, and
// an ASCII prefix such as XY is dropped. Eleven characters, a G or a non-ASCII prefix are refused.
// The non-ASCII literal is split in two because a hex escape would otherwise swallow the digits
// after it.
std::vector<ListingCase> listing_cases() {
  auto with = [](auto change) {
    SimDongleOptions o;
    change(o);
    return o;
  };
  // The id is the serial's last twelve digits reversed digit by digit, not byte by byte:
  // 0123456789AB gives BA 98 76 54 32 10. The two flags tell whether the control and the tunnel
  // collection are usable, in that order.
  const AttachedDongle full{"Zorpel Dongle", default_id(), true, true};
  // In a HID descriptor 0xFE starts a long item, whose size and tag bytes are missing here. The
  // parser must cope with the cut-off item and keep the reports it has already found, so the
  // tunnel still counts.
  Bytes trailing_fe = sim::tunnel_descriptor();
  trailing_fe.push_back(0xFE);
  return {
      {"serial 0123456789AB", {}, full},
      {"14-character serial", with([](auto& o) { o.serial = "XY0123456789AB"; }), full},
      {"no product string", with([](auto& o) { o.product.reset(); }),
       AttachedDongle{std::nullopt, default_id(), true, true}},
      {"serial with G", with([](auto& o) { o.serial = "0123456789AG"; }), std::nullopt, "SerialWithoutAddress"},
      {"11-character serial", with([](auto& o) { o.serial = "0123456789A"; }), std::nullopt, "SerialWithoutAddress"},
      {"non-ASCII serial", with([](auto& o) { o.serial = "\xC3\xA9" "0123456789AB"; }), std::nullopt,
       "SerialWithoutAddress"},
      {"no serial", with([](auto& o) { o.serial.reset(); }), std::nullopt, "NoSerial"},
      {"update collection without Feature 3",
       with([](auto& o) {
         // A fault in the update collection drops the whole dongle, even though its control and
         // tunnel collections are in order. Faults in those two, further down, merely clear their
         // own flag.
         o.update_descriptor = sim::collection_descriptor(1, {{ReportKind::Output, 5, 254}, {ReportKind::Input, 6, 12}});
       }),
       std::nullopt, "WrongReportLayout"},
      {"update Input 6 of 16 bytes (presence only)",
       with([](auto& o) {
         // Listing asks just that the three reports exist, so 16 bytes in place of 12 still lists.
         // Opening is stricter: OpensCheckTheirCollections uses the same layout and is refused.
         o.update_descriptor = sim::collection_descriptor(
             1, {{ReportKind::Feature, 3, 62}, {ReportKind::Output, 5, 254}, {ReportKind::Input, 6, 16}});
       }),
       full},
      {"tunnel Input 0x24 of 64 bytes",
       with([](auto& o) {
         // Sizes leave out the report id. Tunnel reports here are 63 bytes with the id, so 62
         // would fit and 64 clears the tunnel flag.
         o.tunnel_descriptor = sim::collection_descriptor(5, {{ReportKind::Output, 0x23, 62}, {ReportKind::Input, 0x24, 64}});
       }),
       AttachedDongle{"Zorpel Dongle", default_id(), true, false}},
      {"control Output 0x21 of 8 x 61",
       with([](auto& o) {
         o.control_descriptor = sim::collection_descriptor(4, {{ReportKind::Output, 0x21, 61}, {ReportKind::Input, 0x22, 62}});
       }),
       AttachedDongle{"Zorpel Dongle", default_id(), false, true}},
      {"no control collection", with([](auto& o) { o.control = false; }),
       AttachedDongle{"Zorpel Dongle", default_id(), false, true}},
      {"descriptor ending in 0xFE", with([trailing_fe](auto& o) { o.tunnel_descriptor = trailing_fe; }), full},
  };
}

// Each test runs once per node form: with a node for each collection, and with one node shared by
// all of them, where a handle can also receive reports meant for another collection.
class HidListing : public ::testing::TestWithParam<NodeForm> {};

TEST_P(HidListing, EdgeCases) {
  for (const auto& c : listing_cases()) {
    SCOPED_TRACE(c.name);
    // A new capture and a new bus for each row, so that skips and listed dongles cannot carry over
    // from the row before.
    test::ScopedCapture capture;
    auto bus = sim::SimHidBus::create();
    auto dongle = SimDongle::create(c.options);
    bus->plug(dongle, GetParam());
    auto backend = backend_on(bus);
    ASSERT_TRUE(backend);
    auto listed = backend->refresh_hid_backend();
    if (c.listed) {
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0], *c.listed);
    } else {
      EXPECT_TRUE(listed.empty());
    }
    std::vector<test::CapturedRecord> skips;
    for (const auto& r : capture.records())
      if (r.message == "dongle DFU collection skipped") skips.push_back(r);
    if (c.skip_reason) {
      // Checks that there is a skip and looks at the first, without fixing how many a refresh
      // logs.
      ASSERT_FALSE(skips.empty());
      EXPECT_EQ(skips[0].level, logging::Level::Debug);
      EXPECT_EQ(skips[0].target, "dongle_hid::enumerate");
      EXPECT_EQ(skips[0].field("reason"), c.skip_reason);
      EXPECT_EQ(skips[0].field("serial"), c.options.serial.value_or(""));
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(skips[0].field("path").rfind("/sim/hidraw", 0), 0u);
    } else {
      EXPECT_TRUE(skips.empty());
    }
  }
}

TEST_P(HidListing, OpenFailuresAndUnreadableDescriptors) {
  auto bus = sim::SimHidBus::create();
  auto dongle = SimDongle::create();
  bus->plug(dongle, GetParam());
  auto backend = backend_on(bus);
  ASSERT_TRUE(backend);
  {
    test::ScopedCapture capture;
    // The fault is used up by one refresh: the next block gets past the open and fails on the
    // descriptor instead.
    bus->fail_next_open("open refused");
    EXPECT_TRUE(backend->refresh_hid_backend().empty());
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records()[0].field("reason"), "CannotOpen");
  }
  {
    test::ScopedCapture capture;
    bus->set_descriptor_unreadable(*dongle, dongle_hid::kUpdateUsage, true);
    EXPECT_TRUE(backend->refresh_hid_backend().empty());
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records()[0].field("reason"), "NoDescriptor");
    // Unlike the fail_next calls, this setting lasts until it is cleared, and the steps below need
    // a readable dongle.
    bus->set_descriptor_unreadable(*dongle, dongle_hid::kUpdateUsage, false);
  }
  {
    test::ScopedCapture capture;
    bus->fail_next_refresh("refresh refused");
    EXPECT_TRUE(backend->refresh_hid_backend().empty());
    // Exactly one record: a failed refresh is reported once, with no skip lines for single
    // collections.
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, logging::Level::Warn);
    EXPECT_EQ(capture.records()[0].target, "tamri_app_lib::dongle::backend");
    EXPECT_EQ(capture.records()[0].line(), "HID device refresh failed error=refresh refused");
  }
  bus->fail_next_refresh("refresh refused");
  // Opening refreshes the device list itself. Here the failure reaches the caller as an error,
  // while refresh_hid_backend() turns the same failure into a warning and an empty list.
  auto refused = backend->open_hid_path(default_id(), LinkKind::Control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LinkError::io("refresh refused"));
  bus->fail_next_open("busy");
  // The enumeration's own opens come first; a failing one passes the dongle over.
  EXPECT_EQ(backend->open_hid_path(default_id(), LinkKind::Control).error(), LinkError::not_found());
}

TEST_P(HidListing, OpensCheckTheirCollections) {
  SimDongleOptions options;
  options.tunnel_descriptor = sim::collection_descriptor(5, {{ReportKind::Output, 0x23, 62}, {ReportKind::Input, 0x24, 64}});
  options.update_descriptor = sim::collection_descriptor(
      1, {{ReportKind::Feature, 3, 62}, {ReportKind::Output, 5, 254}, {ReportKind::Input, 6, 16}});
  auto bus = sim::SimHidBus::create();
  auto odd = SimDongle::create(options);
  bus->plug(odd, GetParam());
  auto good = SimDongle::create(SimDongleOptions::with_serial("AABBCCDDEEFF"));
  bus->plug(good, GetParam());
  auto backend = backend_on(bus);
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->open_hid_path(default_id(), LinkKind::Tunnel).error(), LinkError::not_found());
  // The same dongle whose tunnel was just refused: each link kind depends on its own collection,
  // so the odd tunnel layout does not block control.
  EXPECT_TRUE(backend->open_hid_path(default_id(), LinkKind::Control));
  // This dongle is found, since listing checks presence alone, but opening compares sizes and 16
  // is not 12. Hence an I/O error and not not_found.
  EXPECT_EQ(backend->dfu_opener()->open_dongle_collection(default_id()).error(),
            LinkError::io("unexpected report layout"));
  const dongle_protocol::DongleId other{{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}};
  EXPECT_TRUE(backend->dfu_opener()->open_dongle_collection(other));
  EXPECT_EQ(backend->open_hid_path(dongle_protocol::DongleId{{1, 2, 3, 4, 5, 6}}, LinkKind::Control).error(),
            LinkError::not_found());
  // With its update descriptor unreadable the dongle is no longer enumerated, so the open that
  // worked a moment ago now finds nothing.
  bus->set_descriptor_unreadable(*good, dongle_hid::kUpdateUsage, true);
  EXPECT_EQ(backend->dfu_opener()->open_dongle_collection(other).error(), LinkError::not_found());
}

TEST_P(HidListing, ReadsFilterByReportIdAndWrites) {
  auto bus = sim::SimHidBus::create();
  auto dongle = SimDongle::create();
  bus->plug(dongle, GetParam());
  auto backend = backend_on(bus);
  auto link = backend->open_hid_path(default_id(), LinkKind::Control);
  ASSERT_TRUE(link);
  // A tunnel report reaches a control handle only on a shared node; either way the
  // control read drops it and waits on until its deadline.
  Bytes tunnel(63, 0);
  // The first byte of a report is its id, and 62 bytes of data follow. The tunnel report is sent
  // first, so a read that did not filter would return it on a shared node; the 7 below marks the
  // control report.
  tunnel[0] = 0x24;
  dongle->emit(tunnel);
  Bytes control(63, 0);
  control[0] = 0x22;
  control[1] = 7;
  dongle->emit(control);
  auto read = link->read_link_report(scaled(5s));
  // Two layers to check: the outer one fails on a link error, the inner one is empty when nothing
  // arrived in time.
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ((**read)[1], 7);
  // Nothing more: a zero wait still looks once and answers nothing.
  auto none = link->read_link_report(0ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An update collection's read takes input report 6 only.
  auto dfu = backend->dfu_opener()->open_dongle_collection(default_id());
  ASSERT_TRUE(dfu);
  Bytes six(13, 0);
  six[0] = 6;
  dongle->emit(six);
  auto dfu_read = dfu->read_dfu_input(scaled(5s));
  ASSERT_TRUE(dfu_read && *dfu_read);
  EXPECT_EQ((**dfu_read).size(), 13u);

  // The bus now accepts one byte less than it is given. The counts include the report id, hence 62
  // of 63 and 254 of 255, and a partial write must come back as an error.
  bus->set_short_writes(true);
  EXPECT_EQ(link->write_link_report(Bytes(63, 0x21)).error(), LinkError::io("short HID write: 62 of 63"));
  EXPECT_EQ(dfu->write_dfu_output(Bytes(255, 5)).error(), LinkError::io("short HID write: 254 of 255"));
  bus->set_short_writes(false);
  // An empty buffer has not even a report id. Only the kind of error is checked, which leaves the
  // wording open.
  EXPECT_EQ(link->write_link_report(Bytes{}).error().kind, LinkError::Kind::Io);
  EXPECT_TRUE(link->write_link_report(Bytes(63, 0x21)));
  bus->unplug(*dongle);
  // Handles opened before the unplugging must report disconnected, not an empty read as after a
  // plain time-out.
  EXPECT_EQ(link->read_link_report(10ms).error(), LinkError::disconnected());
  EXPECT_EQ(link->write_link_report(Bytes(63, 0x21)).error(), LinkError::disconnected());
  EXPECT_TRUE(backend->refresh_hid_backend().empty());
}

// A device list in which every collection appears twice, as hidapi's hidraw backend
// (0.13) can list it.
class DoubledContext final : public dongle_hid::RawHidContext {
 public:
  explicit DoubledContext(std::unique_ptr<dongle_hid::RawHidContext> inner) : inner_(std::move(inner)) {}
  // Rebuilds the doubled list even when the inner refresh fails, then passes on that result. Until
  // the first call devices() is empty, and each call invalidates references into the list.
  tamri::expected<void, std::string> refresh() override {
    auto refreshed = inner_->refresh();
    devices_.clear();
    for (const auto& entry : inner_->devices()) {
      devices_.push_back(entry);
      devices_.push_back(entry);
    }
    return refreshed;
  }
  const std::vector<dongle_hid::HidDeviceInfo>& devices() const override { return devices_; }
  tamri::expected<std::unique_ptr<dongle_hid::RawHidDevice>, std::string> open(const std::string& path) override {
    return inner_->open(path);
  }

 private:
  std::unique_ptr<dongle_hid::RawHidContext> inner_;
  std::vector<dongle_hid::HidDeviceInfo> devices_;
};

TEST_P(HidListing, ACollectionListedTwiceIsOneDongle) {
  auto bus = sim::SimHidBus::create();
  bus->plug(SimDongle::create(), GetParam());
  bus->plug(SimDongle::create(SimDongleOptions::with_serial("AABBCCDDEEFF")), GetParam());
  auto backend = HidBackend::create([bus]() -> tamri::expected<std::unique_ptr<dongle_hid::RawHidContext>, std::string> {
    return std::make_unique<DoubledContext>(bus->context());
  });
  ASSERT_TRUE(backend);
  const dongle_protocol::DongleId other{{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}};
  // Comparing whole vectors checks the order as well: two dongles in the order they were plugged
  // in, although the context lists each of their collections twice.
  EXPECT_EQ((*backend)->refresh_hid_backend(),
            (std::vector<AttachedDongle>{{"Zorpel Dongle", default_id(), true, true}, {"Zorpel Dongle", other, true, true}}));
  EXPECT_TRUE((*backend)->open_hid_path(other, LinkKind::Tunnel));
  EXPECT_TRUE((*backend)->dfu_opener()->open_dongle_collection(default_id()));
}

// Test names may hold only letters, digits and underscores, so the fixture's form_name(), whose
// texts contain spaces, cannot serve here.
INSTANTIATE_TEST_SUITE_P(NodeForms, HidListing, ::testing::Values(NodeForm::Separate, NodeForm::Shared),
                         [](const auto& info) { return info.param == NodeForm::Shared ? "Shared" : "Separate"; });

// A dongle whose last owner lets go of it while its reboot's way back waits for the bus
// ends on that owner's thread (its end waits for the way back), and stays off the bus.
TEST(SimulatedBus, ADongleLetGoWhileItsReplugWaitsForTheBusEndsCleanly) {
  // Declared before the bus, like holding, because the callback installed on the bus refers to
  // both. A weak pointer lets the test see the dongle end without keeping it alive.
  std::weak_ptr<SimDongle> watched;
  std::atomic<bool> holding{false};
  auto bus = sim::SimHidBus::create();
  auto dongle = SimDongle::create();
  auto other = SimDongle::create(SimDongleOptions::with_serial("AABBCCDDEEFF"));
  watched = dongle;
  sim::SimUpdateProfile profile;
  profile.reboot_time = 0ms;
  dongle->set_update_profile(profile);
  bus->plug(dongle, NodeForm::Separate);
  bus->plug(other, NodeForm::Separate);
  // Off the bus, but its reboot still brings it back there.
  bus->unplug(*dongle);

  auto context = bus->context();
  ASSERT_TRUE(context->refresh());
  std::string other_update;
  for (const auto& d : context->devices())
    if (d.serial_number == "AABBCCDDEEFF" && d.usage == dongle_hid::kUpdateUsage) other_update = d.path;
  auto device = context->open(other_update);
  ASSERT_TRUE(device);
  // A write to the other dongle holds the bus until the first dongle has gone.
  bus->set_short_writes_of([&](std::span<const std::uint8_t>) {
    holding = true;
    (void)test::eventually([&] { return watched.expired(); });
    return false;
  });
  // A jthread joins when destroyed. If an ASSERT below returns early, the writer is therefore
  // finished before the device and the bus it uses are gone.
  std::jthread writer([&] {
    Bytes status_request(63, 0);
    status_request[0] = 3;
    status_request[1] = 0x01;
    status_request[2] = 0x02;
    (void)(*device)->send_feature_report(status_request);
  });
  // The reboot must not start earlier: with the bus still free, the dongle could be plugged back
  // in before the writer holds it.
  ASSERT_TRUE(test::eventually([&] { return holding.load(); }));

  // TRANSFER_COMPLETE_RES: the dongle reboots, and its way back waits for the bus.
  Bytes transfer_complete(255, 0);
  transfer_complete[0] = 5;
  transfer_complete[1] = 4;
  transfer_complete[2] = 12;
  transfer_complete[4] = 1;
  dongle->on_host_report(transfer_complete);
  ASSERT_TRUE(test::eventually([&] { return dongle->update_record().back_after_reboot == 1; }));
  // Drops the last owner. The count reaches zero before the destructor runs, so watched has
  // expired while the destructor still waits for the way back. That lets the callback return and
  // free the bus; otherwise each would wait for the other.
  dongle.reset();
  EXPECT_TRUE(watched.expired());
  // The writer may still be inside the callback, so it is joined before the callback is removed.
  writer.join();
  bus->set_short_writes_of({});

  ASSERT_TRUE(context->refresh());
  // Three is one dongle's update, control and tunnel collections on separate nodes; six would mean
  // that the first dongle had come back.
  EXPECT_EQ(context->devices().size(), 3u) << "only the other dongle's collections";
  EXPECT_TRUE(bus->plugged(*other));
}

// On a machine without hidraw devices the program's HID lists nothing and says nothing.
TEST(HidapiBackend, NoDevicesListsNothingAndLogsNothing) {
  // Starts before the backend is created, so anything logged while hidapi starts would also fail
  // the final check.
  test::ScopedCapture capture;
  auto backend = HidBackend::create([] { return dongle_hid::new_hidapi_context(); });
  if (!backend) GTEST_SKIP() << "hidapi cannot start here: " << backend.error();
  if (std::filesystem::exists("/dev/hidraw0")) GTEST_SKIP() << "this machine has hidraw devices";
  EXPECT_TRUE((*backend)->refresh_hid_backend().empty());
  EXPECT_EQ((*backend)->open_hid_path(default_id(), LinkKind::Control).error(), LinkError::not_found());
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tamri::dongle_test
