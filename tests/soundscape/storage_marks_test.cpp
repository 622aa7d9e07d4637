// Soundscape file names, presence, atomic writes, stale versions, the storage sum, and
// the marks file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/events.h"
#include "core/expected.h"
#include "platform/folders.h"
#include "soundscape/commands.h"
#include "soundscape/marks.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"
#include "support/capture_sink.h"
#include "support/scratch.h"
#include "support/unprivileged.h"

namespace tamri::soundscape {
namespace {
namespace fs = std::filesystem;

// Takes the events of the commands and drops them.
class NoEvents final : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() {
    SoundscapeOptions options;
    options.folders = std::make_shared<platform::FixedFolders>(dir / "roaming", dir / "local", std::nullopt);
    state = std::make_unique<Soundscapes>(options);
  }
  fs::path folder() const { return dir / "local" / "soundscapes"; }

  test::ScratchDir dir;
  std::unique_ptr<Soundscapes> state;
};

TEST(ExtensionRule, ReplacesTheTextAfterTheLastDot) {
  struct Case {
    const char* path;
    const char* tmp;
  };
  const Case cases[] = {
      {"/a/manifest.json", "/a/manifest.tmp"},
      {"/a/soundscape-marks.json", "/a/soundscape-marks.tmp"},
      {"/a/x-0123456789abcdef.m4a", "/a/x-0123456789abcdef.tmp"},
      {"/a/archive.tar.gz", "/a/archive.tar.tmp"},
      {"/a/noext", "/a/noext.tmp"},
      {"/a/.hidden", "/a/.hidden.tmp"},
      {"/a/name.", "/a/name.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_extension(c.path, "tmp"), fs::path(c.tmp)) << c.path;
  EXPECT_EQ(file_extension("/a/b.m4a"), "m4a");
  EXPECT_EQ(file_extension("/a/.m4a"), std::nullopt);
  EXPECT_EQ(file_extension("/a/.."), std::nullopt);
  EXPECT_EQ(file_extension("/a/b"), std::nullopt);
}

TEST(FileNames, CarryTheDigestPrefix) {
  Asset audio{"https://h/a.m4a", 5, "0123456789abcdef" + std::string(48, '0')};
  EXPECT_EQ(track_audio_path("/s", "rain", audio), fs::path("/s/rain-0123456789abcdef.m4a"));
  EXPECT_EQ(track_artwork_path("/s", "rain", audio), fs::path("/s/artwork/rain-0123456789abcdef.jpg"));
}

TEST_F(StorageTest, PresenceIsBySizeAlone) {
  Asset asset{"https://h", 5, std::string(64, 'a')};
  const auto path = folder() / "t.m4a";
  EXPECT_FALSE(asset_present(path, asset));
  test::write_file(path, "zzzzz");  // other content, right size
  EXPECT_TRUE(asset_present(path, asset));
  test::write_file(path, "zzzz");
  EXPECT_FALSE(asset_present(path, asset));
  fs::create_directories(folder() / "d.m4a");
  EXPECT_FALSE(asset_present(folder() / "d.m4a", asset));
  // Metadata alone, the file never opened: one its user cannot read is present all the
  // same. (Run as root, the check runs as a user whom the file's mode stops.)
  test::write_file(path, "zzzzz");
  fs::permissions(path, fs::perms::none);
  for (const auto& on_the_way : {dir.path(), dir / "local", folder()})
    fs::permissions(on_the_way, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(test::as_unprivileged([&] { return asset_present(path, asset); }));
}

TEST_F(StorageTest, AtomicWriteGoesThroughTheTmpName) {
  const auto target = folder() / "manifest.json";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  EXPECT_EQ(test::read_file(target), "one");
  EXPECT_FALSE(fs::exists(folder() / "manifest.tmp"));
  // A target that cannot be replaced leaves its temporary file beside it.
  fs::create_directories(folder() / "blocked.json" / "inside");
  auto failed = write_file_atomic(folder() / "blocked.json", "two");
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::read_file(folder() / "blocked.tmp"), "two");
  ASSERT_TRUE(write_file_atomic(folder() / "plain", "x"));
  EXPECT_EQ(test::read_file(folder() / "plain"), "x");
}

TEST_F(StorageTest, StaleVersionsOfOneTrackOnly) {
  for (const char* name : {"rain-aaaaaaaaaaaaaaaa.m4a", "rain-bbbbbbbbbbbbbbbb.m4a", "rain-cccccccccccccccc.part",
                           "rain_x-dddddddddddddddd.m4a", "rainy-eeeeeeeeeeeeeeee.m4a", "other-aaaaaaaaaaaaaaaa.m4a"})
    test::write_file(folder() / name, "x");
  fs::create_directories(folder() / "rain-folder.m4a");
  remove_stale_versions(folder(), "rain", folder() / "rain-aaaaaaaaaaaaaaaa.m4a");
  EXPECT_TRUE(fs::exists(folder() / "rain-aaaaaaaaaaaaaaaa.m4a"));
  EXPECT_FALSE(fs::exists(folder() / "rain-bbbbbbbbbbbbbbbb.m4a"));
  EXPECT_TRUE(fs::exists(folder() / "rain-cccccccccccccccc.part"));
  EXPECT_TRUE(fs::exists(folder() / "rain_x-dddddddddddddddd.m4a"));
  EXPECT_TRUE(fs::exists(folder() / "rainy-eeeeeeeeeeeeeeee.m4a"));
  EXPECT_TRUE(fs::exists(folder() / "other-aaaaaaaaaaaaaaaa.m4a"));
  EXPECT_TRUE(fs::is_directory(folder() / "rain-folder.m4a"));
  remove_stale_versions(dir / "absent", "rain", "");  // nothing to list: nothing done
}

TEST_F(StorageTest, StorageCountsOnlyDownloadedAudio) {
  EXPECT_EQ(measure_soundscape_storage(*state), 0u);  // no folder
  test::write_file(folder() / "a-1.m4a", std::string(100, 'x'));
  test::write_file(folder() / "b-2.m4a", std::string(23, 'x'));
  test::write_file(folder() / "c-3.M4A", std::string(1000, 'x'));
  test::write_file(folder() / "c-3.part", std::string(1000, 'x'));
  test::write_file(folder() / "manifest.json", std::string(1000, 'x'));
  test::write_file(folder() / "artwork" / "a-1.jpg", std::string(1000, 'x'));
  test::write_file(folder() / "sub.m4a" / "inner.m4a", std::string(1000, 'x'));
  EXPECT_EQ(measure_soundscape_storage(*state), 123u);
  Soundscapes unresolved{[] {
    SoundscapeOptions o;
    o.folders = std::make_shared<platform::FixedFolders>(std::nullopt, std::nullopt, std::nullopt);
    return o;
  }()};
  EXPECT_EQ(measure_soundscape_storage(unresolved), 0u);
}

// What counts and goes as downloaded audio, in the program's own soundscapes folder and
// in a folder the user's own link at its name leads to: a share of their family's group
// (2775), where another user keeps a recording and the user their songs. In its own
// folder every ".m4a" entry but a folder is the program's (a link goes itself, never what
// it leads to); in the user's, only the user's own regular files named as downloads are.
// The storage sum, the stale versions of a track and the deletion run as a user who is
// not root, so that the files of "another user" are truly not theirs.
TEST_F(StorageTest, InAFolderTheUsersLinkLeadsToOnlyTheDownloadsAreTheProgramsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
  constexpr uid_t kOther = 4242;
  constexpr gid_t kFamily = 100;
  enum class Kind { File, Link, Folder };
  struct Entry {
    const char* name;
    bool users;  // else another user's
    Kind kind;
    bool goes_from_own;
    bool goes_from_linked;
  };
  // Of the track "rain", the first row is the current download, the second an older one.
  constexpr std::string_view kCurrent = "rain-fedcba9876543210.m4a", kStale = "rain-00000000000000aa.m4a";
  const Entry entries[] = {
      {"rain-fedcba9876543210.m4a", true, Kind::File, true, true},       // a download
      {"rain-00000000000000aa.m4a", true, Kind::File, true, true},       // an older download of it
      {"wind-00112233AABBCCDD.m4a", true, Kind::File, true, false},      // digits in upper case: no digest's
      {"wind-00112233aabbccdd.m4a", true, Kind::File, true, true},       // the same in lower case
      {"holiday-recording.m4a", false, Kind::File, true, false},         // another user's recording
      {"rain-0123456789abcdef.m4a", false, Kind::File, true, false},     // theirs, named as a download
      {"my-song.m4a", true, Kind::File, true, false},                    // the user's own song
      {"Rain-0123456789abcdef.m4a", true, Kind::File, true, false},      // no track id: upper case
      {"-0123456789abcdef.m4a", true, Kind::File, true, false},          // no track id at all
      {"rain-0123456789abcde.m4a", true, Kind::File, true, false},       // 15 digits
      {"rain-0123456789abcdeg.m4a", true, Kind::File, true, false},      // not all hexadecimal
      {"rain-0123456789abcdef.m4a.m4a", true, Kind::File, true, false},  // more after the digits
      {"sea-0123456789abcdef.m4a", true, Kind::Link, true, false},       // the user's link to a song
      {"dune-0123456789abcdef.m4a", true, Kind::Folder, false, false},
      {"wind-0123456789abcdef.part", true, Kind::File, false, false},
      {"manifest.json", true, Kind::File, false, false},
  };
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a folder the user's link leads to" : "the program's own folder");
    const fs::path base = dir / (linked ? "linked" : "own");
    const fs::path local = base / "local", soundscapes = local / "soundscapes";
    const fs::path share = base / "family" / "sounds", song = base / "music" / "song.m4a";
    const fs::path folder = linked ? share : soundscapes;
    auto give = [](const fs::path& at, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(at.c_str(), uid, gid), 0) << at; };
    fs::create_directories(folder);
    fs::create_directories(local);
    test::write_file(song, std::string(3000, 's'));
    give(song, test::kNobody, test::kNobody);
    for (const fs::path& above : {base, base / "family", base / "music"}) ::chmod(above.c_str(), 0755);
    give(local, test::kNobody, test::kNobody);
    ::chmod(local.c_str(), 0700);
    if (linked) {
      fs::create_symlink(share, soundscapes);
      give(soundscapes, test::kNobody, test::kNobody);
      give(share, test::kNobody, kFamily);
      ::chmod(share.c_str(), 02775);
    } else {
      give(soundscapes, test::kNobody, test::kNobody);
      ::chmod(soundscapes.c_str(), 0700);
    }
    std::uint64_t downloads = 0;  // what the listing gives the entries that count
    for (std::size_t i = 0; i < std::size(entries); ++i) {
      const Entry& e = entries[i];
      const fs::path at = folder / e.name;
      if (e.kind == Kind::File) test::write_file(at, std::string(100 << i, 'x'));
      if (e.kind == Kind::Link) fs::create_symlink(song, at);
      if (e.kind == Kind::Folder) fs::create_directory(at);
      give(at, e.users ? test::kNobody : kOther, e.users ? test::kNobody : kOther);
      // A link's size is its own, as the listing gives it.
      const std::uint64_t listed = e.kind == Kind::Link   ? song.string().size()
                                   : e.kind == Kind::File ? fs::file_size(at)
                                                          : 0;
      if (linked ? e.goes_from_linked : e.goes_from_own) downloads += listed;
    }
    SoundscapeOptions options;
    options.folders = std::make_shared<platform::FixedFolders>(base / "roaming", local, std::nullopt);
    const std::string wrong = test::run_unprivileged([&] {
      std::string found;
      Soundscapes state(options);
      if (const auto stored = measure_soundscape_storage(state); stored != downloads)
        found += "stored " + std::to_string(stored) + ", not " + std::to_string(downloads) + "\n";
      // The stale versions of "rain" beside its current file: in the user's folder, of the
      // files whose names begin with "rain-", only the user's own older download is one.
      remove_stale_versions(soundscapes, "rain", soundscapes / kCurrent);
      for (const auto& e : entries) {
        const bool kept = fs::exists(fs::symlink_status(folder / e.name));
        if (e.name == kStale && kept) found += std::string("stale: ") + e.name + " kept\n";
        if (e.name != kStale && (linked || e.name == kCurrent) && !kept)
          found += std::string("stale: ") + e.name + " gone\n";
      }
      NoEvents events;
      if (auto deleted = delete_downloads(events, state); !deleted)
        found += "deletion: " + deleted.error().detail().value_or("") + "\n";
      if (const auto left = measure_soundscape_storage(state); left != 0)
        found += "stored after the deletion: " + std::to_string(left) + "\n";
      return found;
    });
    EXPECT_EQ(wrong, "");
    for (const auto& e : entries)
      EXPECT_EQ(fs::exists(fs::symlink_status(folder / e.name)), !(linked ? e.goes_from_linked : e.goes_from_own))
          << e.name;
    EXPECT_EQ(test::read_file(song), std::string(3000, 's'));
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(soundscapes));
      EXPECT_EQ(test::mode_of(share), 02775u);
    }
  }
}

TEST(MarksFile, GoldenBytes) {
  EXPECT_EQ(marks_text({}), "{\n  \"announced\": [],\n  \"seen\": []\n}");
  EXPECT_EQ(marks_text({{"a"}, {"b", "c"}}),
            "{\n  \"announced\": [\n    \"a\"\n  ],\n  \"seen\": [\n    \"b\",\n    \"c\"\n  ]\n}");
}

TEST(MarksFile, UnreadableForms) {
  for (const char* text : {"not json", R"({"announced": []})", R"({"seen": []})", R"({"announced": [1], "seen": []})",
                           R"({"announced": [], "seen": [], "seen": []})", R"({"announced": "a", "seen": []})", "[]",
                           "\xEF\xBB\xBF{\"announced\": [], \"seen\": []}"})
    EXPECT_FALSE(parse_marks(text)) << text;
  auto extra = parse_marks(R"({"seen": ["X-any"], "other": 1, "announced": []})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->seen, std::vector<std::string>{"X-any"});  // stored ids are used as they are
}

TEST_F(StorageTest, MarkingAddsValidNewIdsOnly) {
  const auto path = dir / "roaming" / "soundscape-marks.json";
  EXPECT_EQ(read_marks(*state), Marks{});
  ASSERT_TRUE(mark_soundscapes(*state, "seen", {"pre_jazz_fest", "pre_jazz_fest", "one_drone_to_rule"}));
  EXPECT_EQ(test::read_file(path),
            "{\n  \"announced\": [],\n  \"seen\": [\n    \"pre_jazz_fest\",\n    \"one_drone_to_rule\"\n  ]\n}");

  const auto before = fs::last_write_time(path);
  fs::last_write_time(path, before - std::chrono::hours(1));
  ASSERT_TRUE(mark_soundscapes(*state, "seen", {"pre_jazz_fest", std::string(65, 'a'), "", "Upper"}));
  EXPECT_EQ(fs::last_write_time(path), before - std::chrono::hours(1));  // nothing added, nothing written

  ASSERT_TRUE(mark_soundscapes(*state, "announced", {"Bad", "not_in_catalogue", std::string(64, 'z')}));
  auto marks = read_marks(*state);
  EXPECT_EQ(marks.announced, (std::vector<std::string>{"not_in_catalogue", std::string(64, 'z')}));
  EXPECT_EQ(marks.seen.size(), 2u);

  auto wrong = mark_soundscapes(*state, "Seen", {"a"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "invalid_argument");
  EXPECT_EQ(wrong.error().detail(), "kind: Seen");
}

// A hand edit gone wrong reads as no marks, but the marks it holds are not lost: the file
// is kept beside it before a mark replaces it, as the settings and the presets are.
TEST_F(StorageTest, AMarksFileThatDoesNotReadIsKeptBeforeAMarkReplacesIt) {
  test::ScopedCapture capture;
  const auto path = dir / "roaming" / "soundscape-marks.json";
  const auto bad = dir / "roaming" / "soundscape-marks.json.bad";
  const std::string trailing_comma = "{\n  \"announced\": [\"old_a\"],\n  \"seen\": [\"old_s\"],\n}";
  test::write_file(path, trailing_comma);
  EXPECT_EQ(read_marks(*state), Marks{});
  ASSERT_TRUE(mark_soundscapes(*state, "seen", {"new_id"}));
  EXPECT_EQ(test::read_file(bad), trailing_comma);
  EXPECT_EQ(read_marks(*state), (Marks{{}, {"new_id"}}));
  const auto kept = [&] {
    std::vector<test::CapturedRecord> out;
    for (const auto& r : capture.records())
      if (r.message == "soundscape marks file unreadable") out.push_back(r);
    return out;
  };
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(kept()[0].level, logging::Level::Warn);
  EXPECT_EQ(kept()[0].field("path"), path.string());
  EXPECT_EQ(kept()[0].field("copied_to"), bad.string());

  // A file that reads as marks is replaced without a copy; the copy from before stays.
  ASSERT_TRUE(mark_soundscapes(*state, "seen", {"newer_id"}));
  EXPECT_EQ(test::read_file(bad), trailing_comma);
  EXPECT_EQ(kept().size(), 1u);
}

// A marks file that cannot be read at all may hold every mark: a mark refuses to replace
// it, and "soundscape_marks" still answers two empty lists. (Run as root, the calls run as
// a user whom the file's mode stops, in a folder that user may write: sticky, as /tmp is,
// so that the folder passes the folder rule.)
TEST_F(StorageTest, AMarksFileThatCannotBeReadIsNotReplaced) {
  const auto path = dir / "roaming" / "soundscape-marks.json";
  const std::string stored = marks_text({{"old_a"}, {"old_s"}});
  test::write_file(path, stored);
  for (const fs::path& folder : {dir.path(), path.parent_path()})
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(path, fs::perms::none);
  const auto [read, marked] = test::as_unprivileged([&] {
    return std::pair(read_marks(*state), mark_soundscapes(*state, "seen", {"new_id"}));
  });
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read, Marks{});
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().code(), "soundscape_marks_failed");
  EXPECT_EQ(marked.error().detail(), "cannot read " + path.string() + ": Permission denied");
  EXPECT_EQ(test::read_file(path), stored);
  EXPECT_FALSE(fs::exists(dir / "roaming" / "soundscape-marks.json.bad"));
  EXPECT_FALSE(fs::exists(dir / "roaming" / "soundscape-marks.tmp"));
}

// A mark is one read-modify-write of the file. What stands at its name and is no marks
// file of the user's (a FIFO, which would hold the reader for a writer; another user's
// file or link; a file too long to be read) holds no mark of theirs: "soundscape_marks"
// reads none of it, and a mark moves it aside unread and writes the file. What may stand
// for every mark is not written over: the user's own link to /dev/zero (it stays as the
// user made it), and another user's link in place of the folder; the mark answers why and
// what was there stays as it was.
TEST_F(StorageTest, AMarkMovesAsideWhatIsNoMarksFileAndWritesNothingOverWhatItCouldNotRead) {
  const fs::path roaming = dir / "roaming";
  const fs::path path = roaming / "soundscape-marks.json";
  const fs::path elsewhere = dir / "elsewhere";
  const bool root = ::geteuid() == 0;
  const std::string marks = "{\"announced\": [], \"seen\": [\"a\"]}";
  auto give_away = [](const fs::path& at) { ASSERT_EQ(::lchown(at.c_str(), test::kNobody, test::kNobody), 0); };
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> plant;
    const char* refusal;  // none: moved aside as `kept`, and the mark written
    fs::file_type kept;
    std::string said;  // the mark's warning of what it moved, its fields but the path
  };
  const std::string bad = path.string() + ".bad";
  const std::string leftover = "leftover moved aside moved_to=" + bad + " error=";
  const Case cases[] = {
      {"a FIFO", false, [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, nullptr, fs::file_type::fifo,
       leftover + "not a regular file"},
      {"a file too long to be read", false, [&] { test::write_file(path, marks + std::string(4 * 1024 * 1024, ' ')); },
       nullptr, fs::file_type::regular, "soundscape marks file unreadable moved_to=" + bad},
      {"another user's file", true,
       [&] {
         test::write_file(path, marks);
         give_away(path);
       },
       nullptr, fs::file_type::regular, leftover + "owned by another user"},
      {"another user's link", true,
       [&] {
         test::write_file(elsewhere / "marks.json", marks);
         fs::create_symlink(elsewhere / "marks.json", path);
         give_away(path);
       },
       nullptr, fs::file_type::symlink, leftover + "is a symbolic link"},
      {"the user's link to /dev/zero", false, [&] { fs::create_symlink("/dev/zero", path); }, "is a symbolic link",
       fs::file_type::none, ""},
      {"another user's link in place of the folder", true,
       [&] {
         fs::remove_all(roaming);
         fs::create_symlink(elsewhere, roaming);
         give_away(roaming);
       },
       "is a symbolic link", fs::file_type::none, ""},
  };
  test::ScopedCapture capture;
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    fs::remove_all(roaming);
    fs::remove_all(elsewhere);
    fs::create_directories(roaming);
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    c.plant();
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const fs::path& folder : {roaming, elsewhere})
        if (fs::is_directory(fs::symlink_status(folder)))
          for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = listing();
    EXPECT_EQ(read_marks(*state), Marks{}) << c.name;
    capture.clear();
    auto marked = mark_soundscapes(*state, "seen", {"b"});
    if (!c.refusal) {
      ASSERT_TRUE(marked) << c.name;
      EXPECT_EQ(read_marks(*state).seen, std::vector<std::string>{"b"}) << c.name;
      EXPECT_EQ(fs::symlink_status(path.string() + ".bad").type(), c.kept) << c.name;
      const auto records = capture.records();
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].field("path"), path.string()) << c.name;
      auto said = records[0];
      said.fields.erase(said.fields.begin());
      EXPECT_EQ(said.line(), c.said) << c.name;
    } else {
      ASSERT_FALSE(marked) << c.name;
      EXPECT_EQ(marked.error().code(), "soundscape_marks_failed") << c.name;
      const std::string detail = marked.error().detail().value_or("");
      EXPECT_NE(detail.find(c.refusal), std::string::npos) << c.name << ": " << detail;
      EXPECT_EQ(listing(), before) << c.name;
    }
    if (fs::is_regular_file(elsewhere / "marks.json")) EXPECT_EQ(test::read_file(elsewhere / "marks.json"), marks);
  }
  fs::remove_all(roaming);
  fs::create_directories(roaming);
  test::write_file(path, marks + std::string(4 * 1024 * 1024 - marks.size(), ' '));
  EXPECT_EQ(read_marks(*state).seen, std::vector<std::string>{"a"});
}

// Another user who may write the folder above the settings folder swaps it, again and
// again, with a link of theirs while the user marks tracks: a mark either answers why
// or lands among the marks before it, so every mark answered as done is read back. Some
// are answered as done (the folder is in its place about half the time): a run in which
// every mark was refused would prove nothing of those.
TEST_F(StorageTest, EveryMarkAnsweredAsDoneOutlivesAFolderSwappedForALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make another user's link";
  const fs::path roaming = dir / "roaming";
  const fs::path theirs = dir / "theirs";
  fs::create_directories(roaming);
  fs::create_directories(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0755);
  fs::create_symlink(dir / "elsewhere", theirs);
  ASSERT_EQ(::lchown(theirs.c_str(), test::kNobody, test::kNobody), 0);
  std::atomic<int> swaps{0};
  // Stopped and joined however the test ends.
  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Both names are always there: the folder and the link change places at once.
      if (::renameat2(AT_FDCWD, roaming.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) == 0)
        swaps.fetch_add(1);
    }
  });
  // At least 60 marks, and on until 10 are answered as done and 10 refused (within a
  // bound, should the machine leave the swapper or the marks no turn).
  std::vector<std::string> answered;
  int refused = 0;
  for (int i = 0; i < 20000 && (i < 60 || answered.size() < 10 || refused < 10); ++i) {
    const std::string id = "mark_" + std::to_string(i);
    if (mark_soundscapes(*state, "seen", {id}))
      answered.push_back(id);
    else
      ++refused;
  }
  swapper.request_stop();
  swapper.join();
  if (fs::is_symlink(roaming))
    ASSERT_EQ(::renameat2(AT_FDCWD, roaming.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE), 0);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GE(answered.size(), 10u);
  EXPECT_GE(refused, 10);
  EXPECT_EQ(read_marks(*state).seen, answered);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// The reader reads at most 4 MiB: a call that would make the file longer is refused and
// the stored marks stay, where a file too long would read back as no marks at all (and the
// next call would write its own ids alone over it).
TEST_F(StorageTest, MarksNeverGrowPastWhatTheirReaderReads) {
  const auto path = dir / "roaming" / "soundscape-marks.json";
  // Ids of 64 bytes take 72 bytes each in the file: this many fill it close to the bound.
  Marks stored;
  for (int i = 0; stored.seen.size() * 72 < 4 * 1024 * 1024 - 400; ++i) {
    std::string id = std::to_string(i);
    stored.seen.push_back(std::string(64 - id.size(), 'a') + id);
  }
  test::write_file(path, marks_text(stored));
  ASSERT_EQ(read_marks(*state), stored);

  // Some 340 bytes are left: ten more ids take 720.
  std::vector<std::string> more;
  for (char c = 'p'; c < 'z'; ++c) more.push_back(std::string(64, c));
  auto refused = mark_soundscapes(*state, "seen", more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "soundscape_marks_failed");
  EXPECT_TRUE(refused.error().detail().value_or("").starts_with("the marks would take "))
      << refused.error().detail().value_or("");
  EXPECT_EQ(read_marks(*state), stored);
  // What still fits is stored.
  ASSERT_TRUE(mark_soundscapes(*state, "announced", {"one"}));
  EXPECT_EQ(read_marks(*state).announced, std::vector<std::string>{"one"});
  EXPECT_EQ(read_marks(*state).seen, stored.seen);
}

TEST_F(StorageTest, ConcurrentMarkingLosesNoId) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      for (int j = 0; j < 5; ++j) (void)mark_soundscapes(*state, "seen", {"t" + std::to_string(i * 5 + j)});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_marks(*state).seen.size(), 40u);
}

TEST_F(StorageTest, MarkingFailuresAreReported) {
  fs::create_directories(dir / "roaming" / "soundscape-marks.json" / "x");
  auto failed = mark_soundscapes(*state, "seen", {"a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "soundscape_marks_failed");
  Soundscapes unresolved{[] {
    SoundscapeOptions o;
    o.folders = std::make_shared<platform::FixedFolders>(std::nullopt, std::nullopt, std::nullopt);
    return o;
  }()};
  auto no_folder = mark_soundscapes(unresolved, "seen", {"a"});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code(), "soundscape_marks_failed");
  EXPECT_EQ(no_folder.error().detail(), "roaming data folder not available");
}

}  // namespace
}  // namespace tamri::soundscape
