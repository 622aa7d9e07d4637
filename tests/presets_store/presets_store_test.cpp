// The preset store: reading and writing presets, validation, the file's load and save
// rules, and the two commands.
#include "presets_store/presets_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <future>

#include "support/blocking_pool_hold.h"
#include "support/capture_sink.h"
#include "support/dispatch_call.h"
#include "support/immutable.h"
#include "support/scratch.h"

namespace tamri::presets_store {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

UserPreset preset(std::string id, std::string name = "Bass", std::vector<float> gains = {1.0F},
                  std::string model = "QMX70.2") {
  return UserPreset{std::move(id), std::move(name), std::move(gains), 0, std::move(model)};
}

expected<UserPreset, json::Error> read_text(std::string_view text) { return read_preset(json::parse(text).value()); }

TEST(PresetFile, GoldenPrettyText) {
  std::vector<UserPreset> presets = {
      {"a", "Warm \"x\"\n", {-3.0F, 0.1F, 12.0F, 1.5F}, 1700000000123, "QMX70.2"},
      {"b", "Ä", {INFINITY, -0.0F}, -5, "qmx40"},
  };
  EXPECT_EQ(presets_file_text(presets),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"name\": \"Warm \\\"x\\\"\\n\",\n"
            "    \"gains\": [\n"
            "      -3.0,\n"
            "      0.1,\n"
            "      12.0,\n"
            "      1.5\n"
            "    ],\n"
            "    \"createdAt\": 1700000000123,\n"
            "    \"model\": \"QMX70.2\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b\",\n"
            "    \"name\": \"Ä\",\n"
            "    \"gains\": [\n"
            "      null,\n"
            "      -0.0\n"
            "    ],\n"
            "    \"createdAt\": -5,\n"
            "    \"model\": \"qmx40\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(presets_file_text({}), "[]");
  // The compact form the page receives.
  EXPECT_EQ(json::dump(write_presets({presets[0]})),
            R"([{"id":"a","name":"Warm \"x\"\n","gains":[-3.0,0.1,12.0,1.5],"createdAt":1700000000123,"model":"QMX70.2"}])");
}

TEST(PresetFile, WrittenTextReadsBackTheSameFloats) {
  std::vector<UserPreset> presets = {{"a", "n", {0.1F, -11.9F, 3.3333333F, 1e-7F}, 7, "QMX40"}};
  auto parsed = json::parse(presets_file_text(presets));
  ASSERT_TRUE(parsed);
  auto back = json::read<std::vector<UserPreset>>(*parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, presets);
}

TEST(PresetReading, Table) {
  struct Case {
    std::string_view text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"n","gains":[1,2.5]})", true},
      {R"({"id":"a","name":"n","gains":[],"createdAt":-9223372036854775808})", true},
      {R"({"id":"a","name":"n","gains":[],"createdAt":9223372036854775807,"model":"x","extra":1})", true},
      {R"(["a","n",[1]])", true},
      {R"(["a","n",[1],5,"QMX40"])", true},
      {R"(["a","n"])", false},
      {R"(["a","n",[1],5,"QMX40",1])", false},
      {R"({"name":"n","gains":[1]})", false},
      {R"({"id":"a","gains":[1]})", false},
      {R"({"id":"a","name":"n"})", false},
      {R"({"id":1,"name":"n","gains":[1]})", false},
      {R"({"id":"a","name":"n","gains":["1"]})", false},
      {R"({"id":"a","name":"n","gains":[1],"createdAt":1.0})", false},
      {R"({"id":"a","name":"n","gains":[1],"createdAt":1e3})", false},
      {R"({"id":"a","name":"n","gains":[1],"createdAt":9223372036854775808})", false},
      {R"({"id":"a","name":"n","gains":[1],"createdAt":null})", false},
      {R"({"id":"a","name":"n","gains":[1],"model":3})", false},
      {R"({"ID":"a","name":"n","gains":[1]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(read_text(c.text)), c.readable) << c.text;
}

TEST(PresetReading, DefaultsAndConversions) {
  auto p = read_text(R"({"id":"a","name":"n","gains":[0.1,1e39,-1e39]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->created_at, 0);
  EXPECT_EQ(p->model, "QMX70.2");
  EXPECT_EQ(p->gains[0], 0.1F);
  EXPECT_TRUE(std::isinf(p->gains[1]) && p->gains[1] > 0);
  EXPECT_TRUE(std::isinf(p->gains[2]) && p->gains[2] < 0);
  EXPECT_EQ(read_text(R"({"id":"a","name":"n","gains":[],"model":null})")->model, "QMX70.2");
  EXPECT_EQ(read_text(R"({"id":"a","name":"n","gains":[],"model":""})")->model, "QMX70.2");
  EXPECT_EQ(read_text(R"({"id":"a","name":"n","gains":[],"model":" qmx40 "})")->model, " qmx40 ");
}

TEST(PresetValidation, Table) {
  const std::string name64(64, 'n');
  std::string umlauts64;
  for (int i = 0; i < 64; ++i) umlauts64 += "ä";
  std::vector<UserPreset> too_many(201, preset("x", "", {}));  // bad otherwise too
  struct Case {
    std::vector<UserPreset> presets;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {too_many, "201 presets (max 200)"},
      {{preset("a"), preset("a")}, "bad or duplicate id a"},
      {{preset("a"), preset(" a")}, std::nullopt},
      {{preset("   ")}, "bad or duplicate id    "},
      {{preset("a", name64)}, std::nullopt},
      {{preset("a", umlauts64)}, std::nullopt},
      {{preset("a", name64 + "n")}, "bad name " + name64 + "n"},
      {{preset("a", " b ")}, std::nullopt},
      {{preset("a", " \u3000 ")}, "bad name  \u3000 "},
      {{preset("a", "n", {})}, "bad gains in a"},
      {{preset("a", "n", std::vector<float>(17, 0.0F))}, "bad gains in a"},
      {{preset("a", "n", std::vector<float>(16, 0.0F))}, std::nullopt},
      {{preset("a", "n", {12.5F})}, "bad gains in a"},
      {{preset("a", "n", {-12.5F})}, "bad gains in a"},
      {{preset("a", "n", {12.0F, -12.0F})}, std::nullopt},
      {{preset("a", "n", {INFINITY})}, "bad gains in a"},
      {{preset("a", "n", {NAN})}, "bad gains in a"},
      {{preset("a", "n", {1}, " qmx40 ")}, std::nullopt},
      {{preset("a", "n", {1}, "QMX70")}, "unknown model QMX70"},
      {{preset("a", "", {99})}, "bad name "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_presets(c.presets), c.reason) << (c.presets.empty() ? "" : c.presets[0].name);
}

class PresetFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "eq_presets.json"; }
  fs::path bad() const { return dir / "eq_presets.json.bad"; }
  fs::path temp() const { return dir / "eq_presets.json.tmp"; }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.level == logging::Level::Warn) out.push_back(r.message);
    return out;
  }

  test::ScratchDir scratch;
  fs::path dir = scratch / "com.tamri.desktop";
  test::ScopedCapture capture;
};

TEST_F(PresetFileTest, MissingFileReadsEmptyAndCreatesNothing) {
  EXPECT_TRUE(load_presets(file()).empty());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PresetFileTest, TextThatIsNotJsonIsMovedAside) {
  for (std::string_view text : {"", "[", "[] x", "\xEF\xBB\xBF[]"}) {
    write_file(file(), text);
    EXPECT_TRUE(load_presets(file()).empty()) << text;
    EXPECT_FALSE(fs::exists(file())) << text;
    EXPECT_EQ(read_file(bad()), text);
  }
  auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "eq presets malformed");
  EXPECT_EQ(records[0].target, "tamri_app_lib::presets_store");
  EXPECT_EQ(records[0].field("moved_to"), bad().string());
}

// The user's own link at the file (a dotfile manager's) stays as the user made it: the
// list it leads to goes aside beside itself. In the user's folder there, what another user
// keeps at the kept name stays, and the log says that nothing moved and why, never that it
// moved; the user's own earlier kept list is replaced, as in the program's own folder.
TEST_F(PresetFileTest, TextThatIsNotJsonBehindTheUsersLinkGoesAsideWhereTheLinkLeads) {
  const fs::path dotfiles = scratch / "dotfiles", target = dotfiles / "tamri-presets.json";
  const fs::path kept = target.string() + ".bad";
  fs::create_directories(dir);
  fs::create_directories(dotfiles);
  fs::create_symlink(target, file());
  struct Case {
    const char* what;
    ::uid_t keeper;  // of what stands at the kept name; none there when 0
    bool moves;
  };
  constexpr ::uid_t kOtherUser = 4242;
  const bool root = ::geteuid() == 0;
  const Case cases[] = {{"nothing at the kept name", 0, true},
                        {"the user's own earlier list kept", ::geteuid(), true},
                        {"another user's file at the kept name", kOtherUser, false}};
  for (const auto& c : cases) {
    if (c.keeper == kOtherUser && !root) continue;  // only root can give a file away
    SCOPED_TRACE(c.what);
    fs::remove(kept);
    if (c.keeper != 0) {
      write_file(kept, "kept before");
      ASSERT_EQ(::chown(kept.c_str(), c.keeper, c.keeper), 0);
    }
    write_file(target, "[");
    const auto before = capture.records().size();
    EXPECT_TRUE(load_presets(file()).empty());
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(bad())));
    EXPECT_EQ(read_file(c.moves ? kept : target), "[");
    if (!c.moves) EXPECT_EQ(read_file(kept), "kept before");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().message, "eq presets malformed");
    EXPECT_EQ(records.back().field("moved_to"), c.moves ? kept.string() : "<absent>");
    EXPECT_EQ(records.back().field("error") == "<absent>", c.moves) << records.back().field("error");
  }
}

TEST_F(PresetFileTest, JsonOfAnotherShapeStaysWithoutALogLine) {
  for (std::string_view text :
       {R"({"id":"a"})", R"([{"id":"a","name":"n","gains":[1]},{"name":"n","gains":[1]}])",
        R"([{"id":"a","id":"b","name":"n","gains":[1]}])"}) {
    write_file(file(), text);
    EXPECT_TRUE(load_presets(file()).empty()) << text;
    EXPECT_EQ(read_file(file()), text);
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PresetFileTest, UnreadableFileIsLeftAndLogged) {
  fs::create_directories(file());  // a folder in the file's place cannot be read as one
  EXPECT_TRUE(load_presets(file()).empty());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(warnings(), std::vector<std::string>{"eq presets unreadable"});
}

// A FIFO, a link to a device or a file larger than any preset list took the file's
// name: nothing of it is read (the pool's thread neither waits for a writer nor reads
// without end), and a save moves it aside unread; but the user's own link stays as the
// user made it, and the save answers why. The log says what went: a leftover (the FIFO,
// with why it was refused), or the user's own list that does not read as one.
TEST_F(PresetFileTest, WhatIsNoStoreFileIsNotReadAndMovedAsideOnSave) {
  struct Case {
    std::string name;
    std::function<void()> make;
    fs::file_type kept;
    std::string said;  // the save's warning, its fields but the path
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, fs::file_type::fifo,
       "leftover moved aside moved_to=" + bad().string() + " error=not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }, fs::file_type::symlink, ""},
      {"large", [&] { write_file(file(), "[]" + std::string(4 * 1024 * 1024, ' ')); }, fs::file_type::regular,
       "eq presets malformed moved_to=" + bad().string()},
  };
  fs::create_directories(dir);
  for (const auto& c : cases) {
    fs::remove(file());
    fs::remove(bad());
    c.make();
    const auto before = warnings().size();
    EXPECT_TRUE(load_presets(file()).empty()) << c.name;
    ASSERT_EQ(warnings().size(), before + 1) << c.name;
    EXPECT_EQ(warnings().back(), "eq presets unreadable") << c.name;
    if (c.kept == fs::file_type::symlink) {
      auto refused = save_presets(file(), {preset("new")});
      ASSERT_FALSE(refused) << c.name;
      EXPECT_EQ(refused.error().message(), "is a symbolic link");
      EXPECT_TRUE(fs::is_symlink(file()));
      EXPECT_FALSE(fs::exists(fs::symlink_status(bad())));
      continue;
    }
    capture.clear();
    ASSERT_TRUE(save_presets(file(), {preset("new")})) << c.name;
    EXPECT_EQ(load_presets(file()), std::vector<UserPreset>{preset("new")}) << c.name;
    EXPECT_EQ(fs::symlink_status(bad()).type(), c.kept) << c.name;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].field("path"), file().string()) << c.name;
    auto said = records[0];
    said.fields.erase(said.fields.begin());
    EXPECT_EQ(said.line(), c.said) << c.name;
  }
  // A list of the largest size is read.
  write_file(file(), "[]" + std::string(4 * 1024 * 1024 - 2, ' '));
  const auto before = warnings().size();
  EXPECT_TRUE(load_presets(file()).empty());
  EXPECT_EQ(warnings().size(), before);
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(PresetFileTest, LoadAppliesNoValidation) {
  write_file(file(), R"([{"id":" ","name":"","gains":[99, 1e39]},["b","n",[1]]])");
  auto presets = load_presets(file());
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].id, " ");
  EXPECT_TRUE(std::isinf(presets[0].gains[1]));
  EXPECT_EQ(presets[1].id, "b");
}

TEST_F(PresetFileTest, SaveWritesThePrettyFileAndItLoadsBack) {
  std::vector<UserPreset> presets = {preset("a", " A ", {1.5F, -3.0F}, " qmx40 "), preset("b")};
  ASSERT_TRUE(save_presets(file(), presets));
  EXPECT_EQ(read_file(file()), presets_file_text(presets));
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_EQ(load_presets(file()), presets);
  ASSERT_TRUE(save_presets(file(), {}));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(PresetFileTest, FailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(save_presets(file(), {preset("old")}));
  const std::string before = read_file(file());
  fs::create_directories(temp());  // the temporary file cannot be written
  auto saved = save_presets(file(), {preset("new")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(read_file(file()), before);
  fs::remove(temp());

  // The move over the file fails (held immutable, where the file system lets root hold it
  // so): the temporary file that was written stays behind.
  {
    test::ImmutableFile held(file());
    if (held.made()) {
      ASSERT_FALSE(save_presets(file(), {preset("new")}));
      EXPECT_EQ(read_file(temp()), presets_file_text({preset("new")}));
    }
  }
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(PresetFileTest, SaveKeepsACopyOfAStoreThatDoesNotReadAsPresets) {
  const std::string hand_edited = R"([{"id":"a","name":"n","gains":[1]},{"name":"lost id","gains":[2]}])";
  write_file(file(), hand_edited);
  ASSERT_TRUE(save_presets(file(), {preset("new")}));
  EXPECT_EQ(read_file(bad()), hand_edited);
  EXPECT_EQ(load_presets(file()), std::vector<UserPreset>{preset("new")});
  EXPECT_EQ(warnings(), std::vector<std::string>{"eq presets malformed"});

  // A good store is simply replaced; no copy.
  fs::remove(bad());
  ASSERT_TRUE(save_presets(file(), {preset("newer")}));
  EXPECT_FALSE(fs::exists(bad()));
}

TEST_F(PresetFileTest, SaveFailsAndKeepsTheStoreWhenItsCopyCannotBeMade) {
  const std::string hand_edited = R"({"not":"a list"})";
  write_file(file(), hand_edited);
  fs::create_directories(bad());
  ASSERT_FALSE(save_presets(file(), {preset("new")}));
  EXPECT_EQ(read_file(file()), hand_edited);
}

// The user's own link at the store's name, as a file-linking dotfile manager makes it: a
// save writes the file it leads to, through a temporary file beside that file, and the
// link stays; a save that fails there leaves the file as it was.
TEST_F(PresetFileTest, ASaveThroughTheUsersOwnLinkWritesWhereItLeads) {
  const fs::path dotfiles = scratch / "dotfiles";
  write_file(dotfiles / "eq.json", "[]");
  fs::create_directories(dir);
  fs::create_symlink(dotfiles / "eq.json", file());
  ASSERT_TRUE(save_presets(file(), {preset("a")}));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(dotfiles / "eq.json"), presets_file_text({preset("a")}));
  EXPECT_EQ(load_presets(file()), std::vector<UserPreset>{preset("a")});
  EXPECT_FALSE(fs::exists(dotfiles / "eq.json.tmp"));
  EXPECT_FALSE(fs::exists(temp()));

  fs::create_directories(dotfiles / "eq.json.tmp/inside");  // the temporary file cannot be written
  EXPECT_FALSE(save_presets(file(), {preset("b")}));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(load_presets(file()), std::vector<UserPreset>{preset("a")});
}

class PresetCommandsTest : public PresetFileTest {
 protected:
  PresetCommandsTest() {
    calls.app->states().manage(std::make_shared<PresetStore>());
    register_commands(calls.dispatcher, std::make_shared<platform::FixedFolders>(dir, scratch / "local", std::nullopt));
  }
  // A call sent without waiting for its answer, as the page sends them.
  std::future<test::Replied> send(std::string name, std::string_view args_json) {
    auto answer = std::make_shared<std::promise<test::Replied>>();
    auto future = answer->get_future();
    EXPECT_TRUE(calls.dispatcher.dispatch(
        api::Call{std::move(name), api::Payload(json::parse(args_json).value()),
                  api::Reply([answer](api::ReplyStatus s, std::string t) { answer->set_value({s, std::move(t)}); })}));
    return future;
  }
  test::InlineDispatcher calls;
};

TEST_F(PresetCommandsTest, SetThenGet) {
  EXPECT_EQ(calls.call("eq_presets_get").json, "[]");
  auto set = calls.call("eq_presets_set",
                        R"({"presets":[{"id":"a","name":"n","gains":[-3,0.1],"createdAt":5,"model":"qmx40","x":1},)"
                        R"(["b","m",[12]]]})");
  EXPECT_TRUE(set.ok()) << set.json;
  EXPECT_EQ(set.json, "null");
  auto got = calls.call("eq_presets_get");
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.json,
            R"([{"id":"a","name":"n","gains":[-3.0,0.1],"createdAt":5,"model":"qmx40"},)"
            R"({"id":"b","name":"m","gains":[12.0],"createdAt":0,"model":"QMX70.2"}])");
}

// Two saves sent one after the other without waiting land in the order of the calls, round
// after round: the file keeps the last call's list, and a read sent after them sees it.
// The blocking pool is held while they are sent, so that their file work would start
// together.
TEST_F(PresetCommandsTest, SavesSentWithoutWaitingLandInCallOrder) {
  auto list = [](const std::string& id) { return R"({"presets":[{"id":")" + id + R"(","name":"n","gains":[1]}]})"; };
  for (int round = 0; round < 40; ++round) {
    const std::string older_id = "older-" + std::to_string(round), newer_id = "newer-" + std::to_string(round);
    std::future<test::Replied> older, newer, read;
    {
      test::BlockingPoolHold hold(calls.rt);
      older = send("eq_presets_set", list(older_id));
      newer = send("eq_presets_set", list(newer_id));
      read = send("eq_presets_get", "{}");
    }
    for (auto* answer : {&older, &newer, &read})
      ASSERT_EQ(answer->wait_for(test::scaled(std::chrono::seconds(30))), std::future_status::ready) << round;
    EXPECT_EQ(older.get().json, "null");
    EXPECT_EQ(newer.get().json, "null");
    ASSERT_EQ(load_presets(file()), std::vector<UserPreset>{preset(newer_id, "n")}) << "round " << round;
    EXPECT_EQ(read.get().json, R"([{"id":")" + newer_id + R"(","name":"n","gains":[1.0],"createdAt":0,"model":"QMX70.2"}])");
  }
}

TEST_F(PresetCommandsTest, Refusals) {
  ASSERT_TRUE(save_presets(file(), {preset("kept")}));
  const std::string before = read_file(file());

  auto invalid = calls.call("eq_presets_set", R"({"presets":[{"id":"a","name":"n","gains":[12.5]}]})");
  EXPECT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.json, R"({"code":"invalid_argument","detail":"presets: bad gains in a"})");

  auto beyond_float = calls.call("eq_presets_set", R"({"presets":[{"id":"a","name":"n","gains":[1e39]}]})");
  EXPECT_EQ(beyond_float.json, R"({"code":"invalid_argument","detail":"presets: bad gains in a"})");

  // Unreadable arguments are the shell's plain-text refusal.
  auto unreadable = calls.call("eq_presets_set", R"({"presets":[{"id":"a","name":"n","gains":[1],"createdAt":1.0}]})");
  EXPECT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.json.front(), '"');
  EXPECT_NE(unreadable.json.find("invalid args `presets` for command `eq_presets_set`"), std::string::npos);
  EXPECT_EQ(read_file(file()), before);

  fs::create_directories(temp());
  auto failed = calls.call("eq_presets_set", R"({"presets":[]})");
  EXPECT_NE(failed.json.find(R"("code":"presets_save_failed")"), std::string::npos) << failed.json;
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(PresetCommandsTest, UnresolvableFolderIsInternal) {
  test::InlineDispatcher other;
  other.app->states().manage(std::make_shared<PresetStore>());
  register_commands(other.dispatcher, std::make_shared<platform::FixedFolders>(std::nullopt, std::nullopt, std::nullopt));
  auto got = other.call("eq_presets_get");
  EXPECT_FALSE(got.ok());
  EXPECT_NE(got.json.find(R"({"code":"internal","detail":)"), std::string::npos) << got.json;
}

}  // namespace
}  // namespace tamri::presets_store
