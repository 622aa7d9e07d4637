// The settings file and the crash-logging switch: strict reading, exact writing,
// failed saves that leave the switch alone, and surviving a restart.
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "support/capture_sink.h"
#include "support/immutable.h"
#include "support/scratch.h"

namespace tamri::settings {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(LoadCrashLogging, ReadsOnlyAValidRecord) {
  test::ScratchDir dir;
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {R"({"crashLogging": true})", true},
      {"{\n  \"crashLogging\": true,\n  \"theme\": \"dark\"\n}", true},
      {" {\"crashLogging\":false} \n", false},
      {"{}", false},
      {"[]", false},
      {"[true]", true},
      {"[true, 1]", false},
      {R"({"crashLogging": "true"})", false},
      {R"({"crashLogging": 1})", false},
      {R"({"crashLogging": true} x)", false},
      {R"({"crashLogging": true}{})", false},
      {R"({"crashLogging": true, "crashLogging": true})", false},
      {R"({"nested": {"crashLogging": 1, "crashLogging": 2}, "crashLogging": true})", true},
      {"true", false},
      {"\xEF\xBB\xBF{\"crashLogging\": true}", false},
      {"{\"crashLogging\": tru", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(dir / "settings.json", c.text);
    EXPECT_EQ(load_crash_logging(dir / "settings.json"), c.expected) << c.text;
  }
  EXPECT_FALSE(load_crash_logging(dir / "missing.json"));
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  platform::FixedFolders folders{dir / "roaming/com.tamri.desktop", dir / "local", std::nullopt};
  test::ScopedCapture capture;
};

TEST_F(SettingsStoreTest, SetWritesTheExactFileAndSurvivesARestart) {
  SettingsStore store;
  store.init(folders);
  EXPECT_FALSE(store.crash_logging());
  ASSERT_TRUE(store.set_crash_logging(true));
  EXPECT_TRUE(store.crash_logging());
  auto path = dir / "roaming/com.tamri.desktop/settings.json";
  EXPECT_EQ(read_file(path), "{\n  \"crashLogging\": true\n}");
  EXPECT_FALSE(fs::exists(dir / "roaming/com.tamri.desktop/settings.json.tmp"));
  EXPECT_EQ(capture.lines().back(), "crash logging setting changed enabled=true");
  EXPECT_EQ(capture.records().back().level, logging::Level::Info);
  EXPECT_EQ(capture.records().back().target, "tamri_app_lib::crash");

  SettingsStore restarted;
  restarted.init(folders);
  EXPECT_TRUE(restarted.crash_logging());
  EXPECT_EQ(restarted.path(), path);
}

TEST_F(SettingsStoreTest, SetDropsOtherMembersOfTheFile) {
  write_file(dir / "roaming/com.tamri.desktop/settings.json", R"({"crashLogging": true, "other": 5})");
  SettingsStore store;
  store.init(folders);
  EXPECT_TRUE(store.crash_logging());
  ASSERT_TRUE(store.set_crash_logging(false));
  EXPECT_EQ(read_file(dir / "roaming/com.tamri.desktop/settings.json"), "{\n  \"crashLogging\": false\n}");
}

TEST_F(SettingsStoreTest, SetKeepsThePairingPinTheFileHolds) {
  auto path = dir / "roaming/com.tamri.desktop/settings.json";
  write_file(path, R"({"pairingPin": "0000", "crashLogging": false, "other": 1})");
  SettingsStore store;
  store.init(folders);
  ASSERT_TRUE(store.set_crash_logging(true));
  EXPECT_EQ(read_file(path), "{\n  \"crashLogging\": true,\n  \"pairingPin\": \"0000\"\n}");
  EXPECT_TRUE(load_crash_logging(path));
  EXPECT_EQ(load_pairing_pin(path), "0000");
}

TEST_F(SettingsStoreTest, PairingPinIsReadAfreshAndFallsBackToTheDefault) {
  auto path = dir / "settings.json";
  EXPECT_EQ(load_pairing_pin(path), "7391");  // no file
  struct Case {
    std::string text;
    std::string pin;
    bool warned;
  };
  const Case cases[] = {
      {R"({"crashLogging": true})", "7391", false},
      {"not json", "7391", false},
      {R"({"pairingPin": "1234"})", "1234", false},
      {R"({"pairingPin": "0123456789abcdef"})", "0123456789abcdef", false},
      {R"({"pairingPin": "0123456789abcdefg"})", "7391", true},
      {R"({"pairingPin": ""})", "7391", true},
      {R"({"pairingPin": 1234})", "7391", true},
      {R"({"pairingPin": null})", "7391", true},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    const auto before = capture.lines().size();
    EXPECT_EQ(load_pairing_pin(path), c.pin) << c.text;
    EXPECT_EQ(capture.lines().size() > before, c.warned) << c.text;
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("0123456789abcdefg"), std::string::npos);
  }
}

TEST_F(SettingsStoreTest, APinThatIsNoShortTextIsAbsentAndNotWrittenBack) {
  auto app = dir / "roaming/com.tamri.desktop";
  struct Case {
    std::string pin;  // the member's value as JSON
    std::string read;
  };
  const Case cases[] = {
      {R"("2468")", "2468"},
      {R"("24\u00008")", "7391"},  // a NUL in it
      {R"("24\n68")", "7391"},
      {"[\"2468\"]", "7391"},
      {R"({"pin": "2468"})", "7391"},
      {"2468", "7391"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"crashLogging": false, "pairingPin": )" + c.pin + "}";
    write_file(app / "settings.json", text);
    fs::remove(app / "settings.json.bad");
    EXPECT_EQ(load_pairing_pin(app / "settings.json"), c.read) << c.pin;
    SettingsStore store;
    store.init(folders);
    ASSERT_TRUE(store.set_crash_logging(true)) << c.pin;
    const bool kept = c.read == "2468";
    EXPECT_EQ(read_file(app / "settings.json"),
              kept ? "{\n  \"crashLogging\": true,\n  \"pairingPin\": \"2468\"\n}" : "{\n  \"crashLogging\": true\n}")
        << c.pin;
    // What the user wrote is kept beside it rather than lost.
    EXPECT_EQ(fs::exists(app / "settings.json.bad"), !kept) << c.pin;
    if (!kept) {
      EXPECT_EQ(read_file(app / "settings.json.bad"), text);
    }
  }
  write_file(app / "settings.json", R"({"pairingPin": "1111", "pairingPin": "2222"})");
  EXPECT_EQ(load_pairing_pin(app / "settings.json"), "7391");
}

// Every value of the file is walked with a bound on its nesting before anything is
// built from it: a file whose PIN is nested a million arrays deep neither ends the
// program at start nor when the switch is saved or the PIN read for a pairing.
TEST_F(SettingsStoreTest, DeepNestingIsRefusedWithoutHarm) {
  auto app = dir / "roaming/com.tamri.desktop";
  auto nested = [](std::size_t depth) {
    return R"({"crashLogging": true, "pairingPin": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The object and 127 levels inside it are read; one more makes the file no record.
  write_file(app / "settings.json", nested(127));
  EXPECT_TRUE(load_crash_logging(app / "settings.json"));
  write_file(app / "settings.json", nested(128));
  EXPECT_FALSE(load_crash_logging(app / "settings.json"));

  const std::string deep = nested(1'000'000);
  write_file(app / "settings.json", deep);
  SettingsStore store;
  store.init(folders);
  EXPECT_FALSE(store.crash_logging());
  EXPECT_EQ(load_pairing_pin(app / "settings.json"), "7391");
  ASSERT_TRUE(store.set_crash_logging(true));
  EXPECT_EQ(read_file(app / "settings.json"), "{\n  \"crashLogging\": true\n}");
  EXPECT_EQ(read_file(app / "settings.json.bad"), deep);
}

// What took the file's name without being a settings file (a FIFO, a link to a
// device, a file larger than any settings file) is not read: the start neither waits
// for a writer nor reads without end, and a save moves it aside unread. The log says
// what went: a leftover (the FIFO, with why it was refused), or the user's own file that
// does not read as settings.
TEST_F(SettingsStoreTest, WhatIsNoSettingsFileIsNotReadAndMovedAsideOnSave) {
  auto app = dir / "roaming/com.tamri.desktop";
  auto path = app / "settings.json";
  fs::create_directories(app);
  // Valid settings, but longer than a settings file may be.
  write_file(path, R"({"crashLogging": true})" + std::string(64 * 1024, ' '));
  EXPECT_FALSE(load_crash_logging(path));
  write_file(path, R"({"crashLogging": true})" + std::string(64 * 1024 - 22, ' '));
  EXPECT_TRUE(load_crash_logging(path));

  struct Case {
    std::string name;
    std::function<void()> make;
    fs::file_type kept;
    std::string said;  // the save's warning, its fields but the path
  };
  const std::string bad = (app / "settings.json.bad").string();
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, fs::file_type::fifo,
       "leftover moved aside moved_to=" + bad + " error=not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, fs::file_type::symlink, ""},
      {"large", [&] { write_file(path, std::string(1 << 20, '[')); }, fs::file_type::regular,
       "settings file unreadable moved_to=" + bad},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    fs::remove(app / "settings.json.bad");
    c.make();
    SettingsStore store;
    store.init(folders);
    EXPECT_FALSE(store.crash_logging()) << c.name;
    EXPECT_EQ(load_pairing_pin(path), "7391") << c.name;
    if (c.kept == fs::file_type::symlink) {
      // The user's own link stays as the user made it: the save answers why.
      auto refused = store.set_crash_logging(true);
      ASSERT_FALSE(refused) << c.name;
      EXPECT_EQ(refused.error().detail, path.string() + ": is a symbolic link");
      EXPECT_TRUE(fs::is_symlink(path));
      EXPECT_FALSE(fs::exists(fs::symlink_status(app / "settings.json.bad")));
      continue;
    }
    capture.clear();
    ASSERT_TRUE(store.set_crash_logging(true)) << c.name;
    EXPECT_EQ(read_file(path), "{\n  \"crashLogging\": true\n}") << c.name;
    EXPECT_EQ(fs::symlink_status(app / "settings.json.bad").type(), c.kept) << c.name;
    const auto records = capture.records();
    auto warning = std::find_if(records.begin(), records.end(),
                                [](const auto& r) { return r.level == logging::Level::Warn; });
    ASSERT_NE(warning, records.end()) << c.name;
    EXPECT_EQ(warning->field("path"), path.string()) << c.name;
    auto said = *warning;
    said.fields.erase(said.fields.begin());
    EXPECT_EQ(said.line(), c.said) << c.name;
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.level == logging::Level::Warn; }),
              1)
        << c.name;
  }
}

TEST_F(SettingsStoreTest, FailedSavesLeaveTheSwitchAlone) {
  SettingsStore store;
  store.init(folders);
  auto app = dir / "roaming/com.tamri.desktop";

  // The temporary file cannot be written.
  fs::create_directories(app / "settings.json.tmp");
  auto r = store.set_crash_logging(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "settings_save_failed");
  EXPECT_FALSE(r.error().detail.empty());
  EXPECT_FALSE(store.crash_logging());
  fs::remove(app / "settings.json.tmp");

  // A folder at settings.json: it can be neither read, kept aside nor replaced.
  fs::create_directories(app / "settings.json/inside");
  r = store.set_crash_logging(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "settings_save_failed");
  EXPECT_FALSE(store.crash_logging());
  EXPECT_TRUE(fs::exists(app / "settings.json/inside"));
  fs::remove_all(app / "settings.json");

  // The move over settings.json fails (the file held immutable, where the file system
  // lets root hold it so): the temporary file that was written stays where it is.
  write_file(app / "settings.json", "{\"crashLogging\": false}");
  {
    test::ImmutableFile held(app / "settings.json");
    if (held.made()) {
      r = store.set_crash_logging(true);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail, (app / "settings.json").string() + ": Operation not permitted");
      EXPECT_FALSE(store.crash_logging());
      EXPECT_EQ(read_file(app / "settings.json.tmp"), "{\n  \"crashLogging\": true\n}");
    }
  }
  EXPECT_EQ(read_file(app / "settings.json"), "{\"crashLogging\": false}");

  // The folder cannot be made.
  test::ScratchDir other;
  write_file(other / "blocker", "");
  platform::FixedFolders blocked{other / "blocker/app", std::nullopt, std::nullopt};
  SettingsStore store2;
  store2.init(blocked);
  r = store2.set_crash_logging(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "settings_save_failed");
  EXPECT_EQ(r.error().detail, (other / "blocker/app/settings.json").string() + ": Not a directory");

  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("crash logging setting changed"), std::string::npos);
}

TEST_F(SettingsStoreTest, NoRoamingFolderMeansOffAndInternalOnSave) {
  platform::FixedFolders none{std::nullopt, std::nullopt, std::nullopt};
  SettingsStore store;
  store.init(none);
  EXPECT_FALSE(store.crash_logging());
  auto r = store.set_crash_logging(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  EXPECT_EQ(r.error().detail, "no settings file");
}

}  // namespace
}  // namespace tamri::settings
