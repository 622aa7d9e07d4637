// Set-up, migration and the manifest refresh against a local HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/blocking.h"
#include "soundscape/marks.h"
#include "soundscape/setup.h"
#include "soundscape/storage.h"
#include "soundscape_fixture.h"
#include "support/thread_limit.h"
#include "support/unprivileged.h"

namespace tamri::soundscape {
namespace {

using namespace test_support;

class RefreshTest : public SoundscapeFixture {
 protected:
  void refresh() { ASSERT_TRUE(rt.block_on(refresh_manifest(app->event_sink(), state))); }
  std::size_t manifest_hits() const { return server.hits(kManifestPath); }
  ManifestTrack new_track(std::string id, bool artwork = true, int seed = 1) {
    ManifestTrack t;
    t.id = id;
    t.title = "Track " + id;
    t.audio = serve("/audio/" + id + ".m4a", pattern_bytes(300, seed));
    if (artwork) t.artwork = serve("/art/" + id + ".jpg", pattern_bytes(50, seed + 100));
    return t;
  }
  std::size_t catalog_events() const { return events->named("soundscape://catalog").size(); }
  bool fetched() { return state->with_catalog([](CatalogRecord& r) { return r.fetched; }); }
  bool refreshing() { return state->with_catalog([](CatalogRecord& r) { return r.refreshing; }); }
};

TEST_F(RefreshTest, FailedFetchKeepsEverythingAndStillFetchesArtwork) {
  start();
  refresh();
  auto warns = log_lines("soundscape manifest fetch failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "soundscape manifest fetch failed error=404 Not Found url=" + std::string(default_storage_origin()) +
                          std::string(kManifestPath));
  EXPECT_FALSE(fetched());
  EXPECT_FALSE(refreshing());
  EXPECT_FALSE(state->with_catalog([](CatalogRecord& r) { return r.manifest.has_value(); }));
  EXPECT_EQ(catalog_events(), 0u);
  EXPECT_FALSE(fs::exists(local() / "manifest.json"));
  // The artwork step ran over the shipped tracks (the mapped storage origin).
  EXPECT_EQ(server.hits("/tamri-soundscapes/v1/artwork/pre_jazz_fest.jpg"), 1u);
  EXPECT_EQ(log_lines("soundscape artwork download failed").size(), 3u);
  // Not fetched yet: the next refresh tries again.
  refresh();
  EXPECT_EQ(manifest_hits(), 2u);
}

TEST_F(RefreshTest, ChangedManifestIsUsedCachedAndAnnouncedOnceFetched) {
  start();
  const std::string text = manifest_text({new_track("new_one")});
  serve_manifest(text);
  refresh();
  EXPECT_TRUE(fetched());
  EXPECT_EQ(catalog_events(), 2u);  // the manifest, then its artwork
  EXPECT_EQ(test::read_file(local() / "manifest.json"), text);
  EXPECT_EQ(log_lines("soundscape manifest updated"), std::vector<std::string>{"soundscape manifest updated tracks=1"});
  auto [ok, list] = call("soundscape_list");
  ASSERT_TRUE(ok);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["id"], "new_one");
  EXPECT_EQ(list[2]["artwork"], true);
  EXPECT_EQ(list[2]["downloaded"], false);

  // Fetched once: every later refresh ends at its guard.
  const auto requests = server.requests().size();
  EXPECT_EQ(call("soundscape_refresh").second, nullptr);
  ASSERT_TRUE(wait_idle());
  refresh();
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(catalog_events(), 2u);
}

// What another user left at the manifest's name in the program's own folder while an
// earlier version left it open (their link, their file, their folder closed to all but
// them) goes aside as at the program's other names, said as the leftover it is, and the
// fetched manifest is cached in its place; what the link led to is never touched.
TEST_F(RefreshTest, WhatAnotherUserLeftAtTheCachedManifestGoesAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can leave another user's things";
  const fs::path manifest = local() / "manifest.json";
  struct Case {
    const char* name;
    fs::file_type type;
    const char* refusal;
  };
  const Case cases[] = {{"link", fs::file_type::symlink, "is a symbolic link"},
                        {"file", fs::file_type::regular, "owned by another user"},
                        {"folder", fs::file_type::directory, "owned by another user"}};
  start();
  test::write_file(dir / "elsewhere", "theirs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local());
    fs::create_directories(local());
    if (c.type == fs::file_type::symlink) fs::create_symlink(dir / "elsewhere", manifest);
    if (c.type == fs::file_type::regular) test::write_file(manifest, "theirs");
    if (c.type == fs::file_type::directory) test::write_file(manifest / "kept", "theirs");
    ASSERT_EQ(::lchown(manifest.c_str(), 4242, 4242), 0);
    ::chmod(manifest.c_str(), c.type == fs::file_type::directory ? 0700 : 0600);
    state->with_catalog([](CatalogRecord& r) { r.fetched = false; });
    capture.clear();
    const std::string text = manifest_text({new_track(std::string("new_") + c.name)});
    serve_manifest(text);
    refresh();
    EXPECT_TRUE(fetched());
    EXPECT_EQ(test::read_file(manifest), text);
    EXPECT_EQ(fs::symlink_status(manifest.string() + ".bad").type(), c.type);
    EXPECT_FALSE(fs::exists(local() / "manifest.tmp"));
    EXPECT_EQ(log_lines("leftover moved aside"),
              std::vector<std::string>{"leftover moved aside path=" + manifest.string() +
                                       " moved_to=" + manifest.string() + ".bad error=" + c.refusal});
    EXPECT_TRUE(log_lines("soundscape manifest not cached").empty());
  }
  EXPECT_EQ(test::read_file(dir / "elsewhere"), "theirs");
}

TEST_F(RefreshTest, EqualManifestOnlySetsFetched) {
  start();
  auto shipped = parse_manifest(shipped_manifest_text());
  state->with_catalog([&](CatalogRecord& r) { r.manifest = *shipped; });
  // The same tracks in another layout and key order.
  auto reordered = json::parse(shipped_manifest_text());
  serve_manifest(json::dump(*reordered));
  refresh();
  EXPECT_TRUE(fetched());
  EXPECT_EQ(catalog_events(), 0u);
  EXPECT_FALSE(fs::exists(local() / "manifest.json"));
  EXPECT_TRUE(log_lines("soundscape manifest updated").empty());
  EXPECT_EQ(server.hits("/tamri-soundscapes/v1/artwork/pre_jazz_fest.jpg"), 1u);  // artwork step ran
}

TEST_F(RefreshTest, InvalidUtf8IsReplacedBeforeParsingAndCaching) {
  start();
  auto track = new_track("cafe", false);
  track.title = "Caf@";
  std::string text = manifest_text({track});
  text.replace(text.find('@'), 1, "\xff");
  serve_manifest(text);
  refresh();
  auto tracks = catalog_tracks(*state);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[2].title, "Caf\xEF\xBF\xBD");
  EXPECT_NE(test::read_file(local() / "manifest.json").find("Caf\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(RefreshTest, ARefreshDuringAFetchEndsAtItsGuard) {
  start();
  test::Route slow;
  slow.body = manifest_text({new_track("slow")});
  slow.stall_after = 0;
  server.set(std::string(kManifestPath), slow);
  EXPECT_EQ(call("soundscape_refresh").second, nullptr);
  ASSERT_TRUE(wait_for([&] { return manifest_hits() == 1; }));
  refresh();  // ends at once
  EXPECT_EQ(manifest_hits(), 1u);
  EXPECT_TRUE(refreshing());
  server.release_stalls();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(fetched());
  EXPECT_FALSE(refreshing());
}

TEST_F(RefreshTest, ARefreshDuringAnotherOnesArtworkStepEndsAtItsGuard) {
  start();
  auto track = new_track("held_art");
  test::Route held;
  held.body = pattern_bytes(50, 101);
  held.stall_after = 10;
  server.set("/art/held_art.jpg", held);
  // A failed fetch leaves `fetched` false, so only the guard keeps a second artwork
  // step from writing the same partial file.
  server.remove(std::string(kManifestPath));
  state->with_catalog([&](CatalogRecord& r) { r.manifest = Manifest{1, {track}}; });
  EXPECT_EQ(call("soundscape_refresh").second, nullptr);
  ASSERT_TRUE(wait_for([&] { return server.hits("/art/held_art.jpg") == 1; }));
  refresh();
  EXPECT_EQ(manifest_hits(), 1u);
  EXPECT_EQ(server.hits("/art/held_art.jpg"), 1u);
  server.release_stalls();
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(refreshing());
  EXPECT_TRUE(asset_present(track_artwork_path(local(), "held_art", *track.artwork), *track.artwork));
}

TEST_F(RefreshTest, OversizedOrSilentManifestFailsWithinItsBoundsAndLaterRefreshesRetry) {
  options.manifest_max_bytes = 200;
  // One bound for the silent answer and the good one after it, whose connection set-up
  // it covers too: under a sanitizer on a loaded machine that set-up has taken over a
  // second.
  options.manifest_timeout = test::scaled(3000ms);
  start();
  serve_manifest(manifest_text({new_track("big"), new_track("bigger")}));
  refresh();
  ASSERT_EQ(log_lines("soundscape manifest fetch failed").size(), 1u);
  EXPECT_FALSE(refreshing());

  test::Route silent;
  silent.body = std::string(100, ' ');
  silent.stall_after = 0;
  server.set(std::string(kManifestPath), silent);
  const auto started = std::chrono::steady_clock::now();
  refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(30s));  // the default is a minute
  ASSERT_EQ(log_lines("soundscape manifest fetch failed").size(), 2u);
  EXPECT_FALSE(refreshing());
  server.release_stalls();

  serve_manifest(manifest_text({}));
  refresh();
  // On a loaded machine the server may read the silent request only after the client
  // has given up on it, so its count can follow the third one.
  EXPECT_TRUE(wait_for([this] { return manifest_hits() == 3u; })) << manifest_hits();
  EXPECT_TRUE(fetched());
}

TEST_F(RefreshTest, ArtworkLargerThanDeclaredFailsThatTrackOnly) {
  start();
  auto first = new_track("first");
  auto second = new_track("second");
  test::Route longer;
  longer.body = pattern_bytes(51, 101);  // one byte more than declared
  server.set("/art/first.jpg", longer);
  serve_manifest(manifest_text({first, second}));
  refresh();
  auto warns = log_lines("soundscape artwork download failed");
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "soundscape artwork download failed id=first error=larger than the manifest says"),
            warns.end());
  EXPECT_FALSE(asset_present(track_artwork_path(local(), "first", *first.artwork), *first.artwork));
  EXPECT_FALSE(fs::exists(replace_extension(track_artwork_path(local(), "first", *first.artwork), "part")));
  EXPECT_TRUE(asset_present(track_artwork_path(local(), "second", *second.artwork), *second.artwork));
  // Present artwork is not fetched again.
  const auto hits = server.hits("/art/second.jpg");
  state->with_catalog([](CatalogRecord& r) { r.fetched = false; });
  refresh();
  EXPECT_EQ(server.hits("/art/second.jpg"), hits);
  EXPECT_EQ(server.hits("/art/first.jpg"), 2u);
}

TEST_F(RefreshTest, SetupPrefersTheCacheSeedsMarksAndRefreshes) {
  auto cached = new_track("cached_only", false);
  test::write_file(local() / "manifest.json", manifest_text({cached}));
  start();
  setup_soundscapes(*app);
  auto tracks = catalog_tracks(*state);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[2].id, "cached_only");
  auto marks = read_marks(*state);
  const std::vector<std::string> ids{"rain_and_thunder", "rethymno", "cached_only"};
  EXPECT_EQ(marks.seen, ids);
  EXPECT_EQ(marks.announced, ids);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(manifest_hits(), 1u);  // the migration task ends with the first refresh
  EXPECT_TRUE(log_lines("soundscape downloads moved to the cache directory").empty());  // no old folder
}

TEST_F(RefreshTest, SetupFallsBackToTheShippedManifestAndKeepsExistingMarks) {
  test::write_file(local() / "manifest.json", "{ damaged");
  test::write_file(roaming() / "soundscape-marks.json", "kept as it is");
  start();
  setup_soundscapes(*app);
  auto tracks = catalog_tracks(*state);
  ASSERT_EQ(tracks.size(), 5u);
  EXPECT_EQ(tracks[4].id, "one_drone_to_rule");
  EXPECT_EQ(test::read_file(roaming() / "soundscape-marks.json"), "kept as it is");
  ASSERT_TRUE(wait_idle());
}

TEST_F(RefreshTest, UnwritableMarksAndManifestCacheOnlyWarn) {
  // A folder where each file's temporary copy would go: neither can be written.
  fs::create_directories(roaming() / "soundscape-marks.tmp");
  fs::create_directories(local() / "manifest.tmp");
  const auto track = new_track("fresh", false);
  const std::string text = manifest_text({track});
  serve_manifest(text);
  start();
  setup_soundscapes(*app);
  ASSERT_TRUE(wait_idle());

  // The marks were not seeded: set-up went on without them.
  const auto marks_tmp = (roaming() / "soundscape-marks.tmp").string();
  EXPECT_EQ(log_lines("soundscape marks could not be seeded"),
            (std::vector<std::string>{"soundscape marks could not be seeded error=cannot create " + marks_tmp +
                                      ": Is a directory"}));
  EXPECT_FALSE(fs::exists(roaming() / "soundscape-marks.json"));
  EXPECT_TRUE(read_marks(*state).seen.empty());

  // The fetched manifest could not be cached, yet it is in use and announced.
  const auto manifest_tmp = (local() / "manifest.tmp").string();
  EXPECT_EQ(log_lines("soundscape manifest not cached"),
            (std::vector<std::string>{"soundscape manifest not cached error=cannot create " + manifest_tmp +
                                      ": Is a directory"}));
  EXPECT_FALSE(fs::exists(local() / "manifest.json"));
  EXPECT_EQ(log_lines("soundscape manifest updated"), std::vector<std::string>{"soundscape manifest updated tracks=1"});
  EXPECT_EQ(catalog_events(), 1u);
  auto [ok, list] = call("soundscape_list");
  ASSERT_TRUE(ok);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["id"], "fresh");
  for (const auto& r : capture.records())
    if (r.message == "soundscape marks could not be seeded" || r.message == "soundscape manifest not cached") {
      EXPECT_EQ(r.level, logging::Level::Warn);
      EXPECT_EQ(r.target, "tamri_app_lib::soundscape");
    }
}

// Looking for the marks file in a folder the user cannot search fails, and not because
// the file is missing: no marks file is known there, so the set-up writes one, and the
// write's failure is the WARN. (Run as root, the set-up runs as a user whom the folder's
// mode stops; the folders above it are open to that user to search, and to nobody else to
// write.)
TEST_F(RefreshTest, MarksInAFolderThatCannotBeSearchedWarn) {
  fs::create_directories(roaming());
  for (const auto& above : {dir.path(), dir / "config"})
    fs::permissions(above, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(roaming(), fs::perms::none);
  start();
  test::as_unprivileged([&] {
    setup_soundscapes(*app);
    return 0;
  });
  fs::permissions(roaming(), fs::perms::owner_all);
  ASSERT_TRUE(wait_idle());
  const auto warned = log_lines("soundscape marks could not be seeded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].ends_with(": Permission denied")) << warned[0];
  EXPECT_FALSE(fs::exists(roaming() / "soundscape-marks.json"));
}

// What stands at the marks file's name and is no marks file (a FIFO an earlier version let
// in) is moved aside and the marks seeded in its place, as on a first start; the user's
// own link that leads nowhere readable stays, and nothing is seeded over it.
TEST_F(RefreshTest, MarksAreSeededWhereNoMarksFileStood) {
  const fs::path marks = roaming() / "soundscape-marks.json";
  fs::create_directories(roaming());
  ASSERT_EQ(::mkfifo(marks.c_str(), 0600), 0);
  start();
  setup_soundscapes(*app);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(marks.string() + ".bad")));
  const auto seeded = read_marks(*state);
  EXPECT_EQ(seeded.seen.size(), catalog_tracks(*state).size());
  EXPECT_EQ(seeded.announced, seeded.seen);

  fs::remove(marks);
  fs::create_symlink("/dev/zero", marks);
  setup_soundscapes(*app);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(fs::is_symlink(marks));
  const auto warned = log_lines("soundscape marks could not be seeded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].ends_with(": is a symbolic link")) << warned[0];
}

// The folder that holds the program's settings folder is open to everyone: the marks
// cannot be seeded there, and the WARN says why, naming that folder.
TEST_F(RefreshTest, MarksUnderARefusedFolderWarnWhy) {
  fs::create_directories(roaming());
  fs::permissions(roaming().parent_path(), fs::perms::all);
  start();
  setup_soundscapes(*app);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(log_lines("soundscape marks could not be seeded"),
            (std::vector<std::string>{"soundscape marks could not be seeded error=folder " +
                                      roaming().parent_path().string() + " may be written by other users"}));
  EXPECT_FALSE(fs::exists(roaming() / "soundscape-marks.json"));
}

TEST_F(RefreshTest, MigrationMovesVerifiedLegacyFilesAndDeletesTheOldFolder) {
  auto good = new_track("good", false, 3);
  auto bad = new_track("bad", false, 4);
  auto already = new_track("already", false, 5);
  test::write_file(local() / "manifest.json", manifest_text({good, bad, already}));
  const fs::path old_dir = roaming() / "soundscapes";
  test::write_file(old_dir / "good.m4a", pattern_bytes(300, 3));
  test::write_file(old_dir / "bad.m4a", pattern_bytes(300, 99));  // right size, wrong digest
  test::write_file(old_dir / "already.m4a", pattern_bytes(300, 5));
  test::write_file(track_audio_path(local(), "already", already.audio), pattern_bytes(300, 5));
  test::write_file(old_dir / "rain_and_thunder.m4a", "built-in tracks are never moved");
  start();
  setup_soundscapes(*app);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(log_lines("soundscape downloads moved to the cache directory"),
            std::vector<std::string>{"soundscape downloads moved to the cache directory moved=1"});
  EXPECT_EQ(test::read_file(track_audio_path(local(), "good", good.audio)), pattern_bytes(300, 3));
  EXPECT_FALSE(fs::exists(track_audio_path(local(), "bad", bad.audio)));
  EXPECT_FALSE(fs::exists(old_dir));
  ASSERT_GE(catalog_events(), 1u);
  EXPECT_EQ(manifest_hits(), 1u);
}

// The old downloads folder as the user's own link to a folder of theirs: the verified old
// download is moved as from the program's own, and then the link goes, as the old folder
// would, the folder it leads to staying with the user's song in it. So the move happens
// once: the next start has nothing to migrate and says nothing of it.
TEST_F(RefreshTest, MigrationThroughTheUsersLinkTakesTheLinkAndLeavesWhereItLeads) {
  auto good = new_track("good", false, 3);
  test::write_file(local() / "manifest.json", manifest_text({good}));
  const fs::path music = dir / "music";
  test::write_file(music / "good.m4a", pattern_bytes(300, 3));
  test::write_file(music / "song.m4a", "the user's song");
  fs::create_directories(roaming());
  fs::create_symlink(music, roaming() / "soundscapes");
  start();
  setup_soundscapes(*app);
  ASSERT_TRUE(wait_idle());
  const std::vector<std::string> moved{"soundscape downloads moved to the cache directory moved=1"};
  EXPECT_EQ(log_lines("soundscape downloads moved to the cache directory"), moved);
  EXPECT_EQ(test::read_file(track_audio_path(local(), "good", good.audio)), pattern_bytes(300, 3));
  EXPECT_FALSE(fs::exists(fs::symlink_status(roaming() / "soundscapes")));
  EXPECT_EQ(test::read_file(music / "song.m4a"), "the user's song");

  setup_soundscapes(*app);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(log_lines("soundscape downloads moved to the cache directory"), moved);
  EXPECT_EQ(test::read_file(music / "song.m4a"), "the user's song");
}

TEST_F(RefreshTest, MigrationWithNothingToMoveLogsZeroAndSendsNoEvent) {
  fs::create_directories(roaming() / "soundscapes");
  start();
  setup_soundscapes(*app);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(log_lines("soundscape downloads moved to the cache directory"),
            std::vector<std::string>{"soundscape downloads moved to the cache directory moved=0"});
  EXPECT_FALSE(fs::exists(roaming() / "soundscapes"));
  EXPECT_EQ(catalog_events(), 0u);
}

// The system gives the migration's file work no worker (a process limit, in a child
// process; the network pool has its worker from before): nothing is moved, the line says
// so, and the first refresh still runs. (The test's server would need a thread for each
// connection, so the storage is mapped where nothing listens: the refresh's fetch fails.)
TEST_F(RefreshTest, MigrationWithoutAWorkerMovesNothingAndStillRefreshes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [this] {
    auto good = new_track("good", false, 3);
    test::write_file(local() / "manifest.json", manifest_text({good}));
    test::write_file(roaming() / "soundscapes" / "good.m4a", pattern_bytes(300, 3));
    test::write_file(dir / "url-map.json",
                     R"({")" + std::string(default_storage_origin()) + R"(": "https://127.0.0.1:1"})");
    start();
    if (!rt.block_on(runtime::run_network([] { return 0; }))) std::_Exit(3);
    if (!test::refuse_new_threads(dir.path())) std::_Exit(2);
    setup_soundscapes(*app);
    const bool idle = wait_idle();
    std::string lines;
    for (const auto& line : log_lines("soundscape downloads moved to the cache directory")) lines += line + ";";
    std::fprintf(stderr, "idle=%d lines=%s fetches=%zu moved=%d\n", idle, lines.c_str(),
                 log_lines("soundscape manifest fetch failed").size(),
                 fs::exists(track_audio_path(local(), "good", good.audio)));
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "idle=1 lines=soundscape downloads moved to the cache directory moved=0; fetches=1 moved=0");
}

TEST_F(RefreshTest, MigrationNeverDeletesAnOldFolderThatHoldsTheCurrentOne) {
  const fs::path roaming_dir = dir / "shared";
  options.folders = std::make_shared<platform::FixedFolders>(roaming_dir, roaming_dir / "soundscapes" / "inner",
                                                             std::nullopt);
  auto track = new_track("kept", false, 6);
  const fs::path current = roaming_dir / "soundscapes" / "inner" / "soundscapes";
  test::write_file(current / "manifest.json", manifest_text({track}));
  test::write_file(track_audio_path(current, "kept", track.audio), pattern_bytes(300, 6));
  start();
  setup_soundscapes(*app);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(fs::exists(track_audio_path(current, "kept", track.audio)));
  EXPECT_TRUE(log_lines("soundscape downloads moved to the cache directory").empty());
  EXPECT_EQ(manifest_hits(), 1u);
  EXPECT_TRUE(folder_is_or_contains(roaming_dir / "soundscapes", current));
  EXPECT_TRUE(folder_is_or_contains(current, current));
  EXPECT_FALSE(folder_is_or_contains(current, roaming_dir / "soundscapes"));
  EXPECT_FALSE(folder_is_or_contains(roaming_dir / "sound", roaming_dir / "soundscapes"));
}

}  // namespace
}  // namespace tamri::soundscape
