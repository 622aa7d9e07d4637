// Track downloads, their events and checks, deletion of downloads, and the catalogue
// commands, through the command table against a local HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/app.h"
#include "api/dispatcher.h"
#include "json/json.h"
#include "soundscape/download.h"
#include "soundscape/storage.h"
#include "soundscape_fixture.h"
#include "support/scratch.h"
#include "support/time_scale.h"
#include "support/unprivileged.h"

namespace tamri::soundscape {
namespace {

using namespace test_support;

TEST(ProgressSteps, AHundredthApartBelowTheTotal) {
  ProgressSteps steps(10'000);
  std::vector<std::uint64_t> reported;
  for (std::uint64_t received = 60; received <= 10'000; received += 60)
    if (auto r = steps.next(received)) reported.push_back(*r);
  if (auto r = steps.next(10'000)) reported.push_back(*r);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported[0], 120u);
  EXPECT_EQ(reported[1], 240u);
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GE(reported[i] - reported[i - 1], 100u);
  EXPECT_LT(reported.back(), 10'000u);

  ProgressSteps tiny(50);  // threshold 0: every chunk but the last
  EXPECT_EQ(tiny.next(10), 10u);
  EXPECT_EQ(tiny.next(20), 20u);
  EXPECT_EQ(tiny.next(50), std::nullopt);
}

TEST(DownloadEvents, PayloadKeysInOrderAndErrorOnlyWhenFailed) {
  EXPECT_EQ(json::dump(download_progress_json("a", 5, 10, false)), R"({"id":"a","received":5,"total":10,"done":false})");
  EXPECT_EQ(json::dump(download_progress_json("a", 0, 10, false, "soundscape_verify_failed")),
            R"({"id":"a","received":0,"total":10,"done":false,"error":"soundscape_verify_failed"})");
}

class DownloadTest : public SoundscapeFixture {
 protected:
  // A manifest in use with one track whose audio the server serves as `served`.
  ManifestTrack use_track(const std::string& id, const std::string& body, std::size_t declared, std::string digest,
                          std::size_t chunk = 0) {
    test::Route route;
    route.body = body;
    route.chunk_size = chunk;
    server.set("/audio/" + id + ".m4a", route);
    ManifestTrack t;
    t.id = id;
    t.title = "Track " + id;
    t.audio = Asset{server.url("/audio/" + id + ".m4a"), declared, std::move(digest)};
    Manifest m;
    m.tracks.push_back(t);
    state->with_catalog([&](CatalogRecord& r) { r.manifest = m; });
    return t;
  }
  std::vector<json::OrderedValue> downloads() const {
    std::vector<json::OrderedValue> out;
    for (auto& e : events->named("soundscape://download")) out.push_back(e.payload);
    return out;
  }
  // Waits for the final event of `id` and gives it.
  json::OrderedValue final_event(const std::string& id) {
    json::OrderedValue found;
    EXPECT_TRUE(wait_for([&] {
      for (auto& p : downloads())
        if (p["id"] == id && (p["done"] == true || p.contains("error"))) {
          found = p;
          return true;
        }
      return false;
    }));
    EXPECT_TRUE(wait_idle());
    return found;
  }
  bool downloading(const std::string& id) {
    return state->with_catalog([&](CatalogRecord& r) { return r.downloading.count(id) > 0; });
  }
  json::Value id_arg(const std::string& id) { return json::Value{{"id", id}}; }
};

TEST_F(DownloadTest, VerifiedDownloadReportsProgressThenDoneThenTheCatalogue) {
  start();
  const std::string body = pattern_bytes(10'000);
  auto track = use_track("ten_k", body, body.size(), sha256_hex(body), 60);
  // A link at the partial file's name is replaced, never written through.
  const fs::path outside = dir / "outside";
  test::write_file(outside, "not the program's");
  fs::create_directories(local());
  fs::create_symlink(outside, replace_extension(track_audio_path(local(), "ten_k", track.audio), "part"));
  EXPECT_EQ(call("soundscape_download", id_arg("ten_k")), std::make_pair(true, json::Value(nullptr)));
  auto done = final_event("ten_k");
  EXPECT_EQ(json::dump(done), R"({"id":"ten_k","received":10000,"total":10000,"done":true})");
  auto all = events->events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back().name, "soundscape://catalog");
  EXPECT_EQ(all[all.size() - 2].name, "soundscape://download");
  std::uint64_t last = 0;
  for (auto& p : downloads()) {
    if (p["done"] == true) continue;
    const auto received = p["received"].get<std::uint64_t>();
    EXPECT_LT(received, 10'000u);
    EXPECT_GE(received - last, 100u);
    EXPECT_FALSE(p.contains("error"));
    last = received;
  }
  EXPECT_EQ(test::read_file(track_audio_path(local(), "ten_k", track.audio)), body);
  EXPECT_TRUE(test::read_file(outside) == "not the program's") << "written through the link";
  // The user's alone, like every file of the program.
  EXPECT_EQ(fs::status(track_audio_path(local(), "ten_k", track.audio)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(downloading("ten_k"));
  EXPECT_EQ(log_lines("soundscape download started"),
            std::vector<std::string>{"soundscape download started id=ten_k url=" + track.audio.url});
  EXPECT_EQ(log_lines("soundscape downloaded and verified").size(), 1u);
  auto [ok, list] = call("soundscape_list");
  EXPECT_EQ(list[2]["downloaded"], true);
  EXPECT_EQ(call("soundscape_storage").second, 10'000);
  ASSERT_EQ(server.requests().back().user_agent, "tamri-app/" TAMRI_APP_VERSION " (linux)");

  // Present: nothing happens.
  const auto count = events->events().size();
  EXPECT_EQ(call("soundscape_download", id_arg("ten_k")).second, nullptr);
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(events->events().size(), count);
  // A file of the wrong length is fetched again.
  test::write_file(track_audio_path(local(), "ten_k", track.audio), "short");
  EXPECT_EQ(call("soundscape_download", id_arg("ten_k")).second, nullptr);
  EXPECT_EQ(final_event("ten_k")["done"], true);
  EXPECT_EQ(server.hits("/audio/ten_k.m4a"), 2u);
}

TEST_F(DownloadTest, FailuresAreReportedAndLeaveNoFile) {
  start();
  const std::string body = pattern_bytes(1000);
  struct Case {
    std::string name;
    std::string served;
    std::size_t declared;
    std::string digest;
    std::string code;
    std::string detail_prefix;
  };
  const std::vector<Case> cases = {
      {"longer", body + "x", 1000, sha256_hex(body), "soundscape_verify_failed", "larger than the manifest says"},
      {"shorter", body.substr(1), 1000, sha256_hex(body), "soundscape_verify_failed",
       "999 bytes, sha256 " + sha256_hex(body.substr(1))},
      {"wrong_digest", body, 1000, std::string(64, 'a'), "soundscape_verify_failed",
       "1000 bytes, sha256 " + sha256_hex(body)},
  };
  for (const auto& c : cases) {
    auto track = use_track(c.name, c.served, c.declared, c.digest);
    EXPECT_EQ(call("soundscape_download", id_arg(c.name)).second, nullptr);
    auto last = final_event(c.name);
    EXPECT_EQ(json::dump(last), R"({"id":")" + c.name + R"(","received":0,"total":1000,"done":false,"error":")" +
                                    c.code + R"("})");
    const auto dest = track_audio_path(local(), c.name, track.audio);
    EXPECT_FALSE(fs::exists(dest)) << c.name;
    EXPECT_FALSE(fs::exists(replace_extension(dest, "part"))) << c.name;
    EXPECT_FALSE(downloading(c.name));
  }
  auto warns = log_lines("soundscape download failed");
  ASSERT_EQ(warns.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(warns[i], "soundscape download failed id=" + cases[i].name + " code=" + cases[i].code +
                            " detail=" + cases[i].detail_prefix);

  // 404, and a redirect to plain HTTP.
  auto missing = use_track("missing", body, 1000, sha256_hex(body));
  server.remove("/audio/missing.m4a");
  call("soundscape_download", id_arg("missing"));
  EXPECT_EQ(final_event("missing")["error"], "soundscape_download_failed");
  EXPECT_EQ(log_lines("soundscape download failed").back(),
            "soundscape download failed id=missing code=soundscape_download_failed detail=404 Not Found");
  use_track("plain", body, 1000, sha256_hex(body));
  test::Route redirect;
  redirect.redirect_to = "http://127.0.0.1:" + std::to_string(server.port()) + "/audio/missing.m4a";
  server.set("/audio/plain.m4a", redirect);
  call("soundscape_download", id_arg("plain"));
  EXPECT_EQ(final_event("plain")["error"], "soundscape_download_failed");

  auto unknown = call("soundscape_download", id_arg("Nope-1"));
  EXPECT_FALSE(unknown.first);
  EXPECT_EQ(json::dump(unknown.second), R"({"code":"invalid_argument","detail":"id: Nope-1"})");
}

// A body announced longer than the asset is refused at the head, as its first byte too
// many would be: the server that then stalls does not hold the download until the stall
// limit (here far beyond the test's wait).
TEST_F(DownloadTest, ALengthAnnouncedOverTheAssetIsRefusedAtTheHead) {
  options.download_stall_timeout = test::scaled(std::chrono::milliseconds(120'000));
  start();
  const std::string body = pattern_bytes(1000);
  auto track = use_track("huge", body, body.size(), sha256_hex(body));
  test::Route announced;
  announced.body = body.substr(0, 10);
  announced.announce_length = std::uint64_t{300} << 20;
  server.set("/audio/huge.m4a", announced);
  EXPECT_EQ(call("soundscape_download", id_arg("huge")).second, nullptr);
  EXPECT_EQ(final_event("huge")["error"], "soundscape_verify_failed");
  EXPECT_EQ(log_lines("soundscape download failed"),
            std::vector<std::string>{
                "soundscape download failed id=huge code=soundscape_verify_failed detail=larger than the manifest says"});
  EXPECT_FALSE(fs::exists(replace_extension(track_audio_path(local(), "huge", track.audio), "part")));
  server.release_stalls();
}

TEST_F(DownloadTest, TwoQuickCallsStartOneTask) {
  start();
  const std::string body = pattern_bytes(2000);
  use_track("twice", body, body.size(), sha256_hex(body));
  test::Route held;
  held.body = body;
  held.stall_after = 500;
  server.set("/audio/twice.m4a", held);
  EXPECT_EQ(call("soundscape_download", id_arg("twice")).second, nullptr);
  EXPECT_EQ(call("soundscape_download", id_arg("twice")).second, nullptr);
  ASSERT_TRUE(wait_for([&] { return server.hits("/audio/twice.m4a") == 1; }));
  EXPECT_TRUE(downloading("twice"));
  server.release_stalls();
  EXPECT_EQ(final_event("twice")["done"], true);
  EXPECT_EQ(server.hits("/audio/twice.m4a"), 1u);
  EXPECT_EQ(log_lines("soundscape download started").size(), 1u);
}

// Quitting while a download and a manifest refresh run: the application (its handle, its
// command table) goes first, and the tasks carry on to their ends without it.
TEST_F(DownloadTest, ADownloadAndARefreshOutliveTheApplicationThatStartedThem) {
  start();
  const std::string body = pattern_bytes(200'000);
  use_track("late", body, body.size(), sha256_hex(body));
  test::Route held;
  held.body = body;
  held.chunk_size = 4000;
  held.stall_after = 500;
  server.set("/audio/late.m4a", held);
  ManifestTrack other;
  other.id = "other";
  other.title = "Other";
  other.audio = Asset{server.url("/audio/other.m4a"), 10, sha256_hex("0123456789")};
  test::Route held_manifest;
  held_manifest.body = manifest_text({other});
  held_manifest.stall_after = 0;
  server.set(std::string(kManifestPath), held_manifest);
  {
    auto quitting = std::make_shared<api::App>(events);
    quitting->states().manage(state);
    auto table = std::make_unique<api::Dispatcher>(quitting, nullptr, rt.executor());
    register_soundscape_commands(*table);
    auto answered = [&](std::string name, json::Value args) {
      auto done = std::make_shared<std::promise<void>>();
      auto answer = done->get_future();
      api::Call call{std::move(name), std::move(args), api::Reply([done](api::ReplyStatus, std::string) { done->set_value(); })};
      if (!table->dispatch(std::move(call))) std::move(call.reply).fail_text("Command " + call.command + " not found");
      return answer.wait_for(test::scaled(10s)) == std::future_status::ready;
    };
    ASSERT_TRUE(answered("soundscape_download", id_arg("late")));
    ASSERT_TRUE(answered("soundscape_refresh", json::Value::object()));
    ASSERT_TRUE(wait_for([&] { return server.hits("/audio/late.m4a") == 1 && server.hits(kManifestPath) == 1; }));
  }
  server.release_stalls();
  EXPECT_EQ(final_event("late")["done"], true);
  EXPECT_GT(downloads().size(), 2u);  // progress reached the page after the application had gone
  EXPECT_EQ(events->named("soundscape://catalog").size(), 2u);  // the download's and the refresh's
}

TEST_F(DownloadTest, AStalledTransferFailsAndTheNextRequestStartsAnew) {
  // The limit is to run out in the first download, and also bounds the second one's wait
  // for its answer: far longer than that takes, however busy the machine.
  options.download_stall_timeout = test::scaled(1000ms);
  start();
  const std::string body = pattern_bytes(2000);
  use_track("slow", body, body.size(), sha256_hex(body));
  test::Route stalled;
  stalled.body = body;
  stalled.stall_after = 500;
  server.set("/audio/slow.m4a", stalled);
  EXPECT_EQ(call("soundscape_download", id_arg("slow")).second, nullptr);
  EXPECT_EQ(final_event("slow")["error"], "soundscape_download_failed");
  // It stalled in the answer, after the server had the request and sent a part.
  EXPECT_EQ(server.hits("/audio/slow.m4a"), 1u);
  EXPECT_FALSE(downloading("slow"));
  EXPECT_FALSE(fs::exists(local() / ("slow-" + sha256_hex(body).substr(0, 16) + ".part")));
  server.release_stalls();

  test::Route good;
  good.body = body;
  server.set("/audio/slow.m4a", good);
  EXPECT_EQ(call("soundscape_download", id_arg("slow")).second, nullptr);
  EXPECT_TRUE(wait_for([&] { return downloads().back()["done"] == true; }));
  EXPECT_EQ(server.hits("/audio/slow.m4a"), 2u);
}

TEST_F(DownloadTest, ANewVersionReplacesTheOldFile) {
  start();
  const std::string old_body = pattern_bytes(500, 1);
  const std::string new_body = pattern_bytes(500, 2);
  auto old_track = use_track("changing", old_body, 500, sha256_hex(old_body));
  const auto old_path = track_audio_path(local(), "changing", old_track.audio);
  test::write_file(old_path, old_body);
  auto new_track = use_track("changing", new_body, 500, sha256_hex(new_body));
  call("soundscape_download", id_arg("changing"));
  EXPECT_EQ(final_event("changing")["done"], true);
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(fs::exists(track_audio_path(local(), "changing", new_track.audio)));
  EXPECT_EQ(events->events().back().name, "soundscape://catalog");
}

// What is no folder of this user's at the soundscapes folder's name in the program's own
// folder (a file left there) is moved aside, and the download lands in the folder made in
// its place.
TEST_F(DownloadTest, WhatIsRefusedAtTheFoldersNameIsMovedAside) {
  start();
  const std::string body = pattern_bytes(500, 3);
  auto track = use_track("aside", body, 500, sha256_hex(body));
  fs::create_directories(local().parent_path());
  test::write_file(local(), "a file");
  call("soundscape_download", id_arg("aside"));
  EXPECT_EQ(final_event("aside")["done"], true);
  EXPECT_EQ(test::read_file(track_audio_path(local(), "aside", track.audio)), body);
  EXPECT_EQ(test::read_file(local().string() + ".bad"), "a file");
  EXPECT_EQ(log_lines("leftover moved aside"),
            std::vector<std::string>{"leftover moved aside path=" + local().string() + " moved_to=" + local().string() +
                                     ".bad error=not a folder"});
}

// The user's own link at the soundscapes folder's name, to a folder on a disk that
// everyone may write: the link stays, and the download answers why, naming the folder.
TEST_F(DownloadTest, TheUsersOwnLinkToARefusedFolderStays) {
  start();
  const std::string body = pattern_bytes(500, 3);
  use_track("linked", body, 500, sha256_hex(body));
  const fs::path disk = dir / "disk";
  fs::create_directories(disk / "sounds");
  ::chmod(disk.c_str(), 0777);
  fs::create_directories(local().parent_path());
  fs::create_symlink(disk / "sounds", local());
  call("soundscape_download", id_arg("linked"));
  EXPECT_EQ(final_event("linked")["error"], "soundscape_download_failed");
  const auto failed = log_lines("soundscape download failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("folder " + disk.string() + " may be written by other users"), std::string::npos)
      << failed[0];
  EXPECT_TRUE(fs::is_symlink(local()));
  EXPECT_TRUE(fs::is_empty(disk / "sounds"));
  EXPECT_TRUE(log_lines("leftover moved aside").empty());
}

// In a folder the user's own link at the soundscapes folder's name leads to (a share of
// their group, 2775), another user's files at a track's partial and audio names are
// theirs (their own download of it): a download neither removes nor replaces them, and
// answers why. Without them, it lands there.
TEST_F(DownloadTest, InASharedFolderAnotherUsersFilesAtATracksNamesStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  start();
  const fs::path share = dir / "family" / "sounds";
  fs::create_directories(share);
  ::chmod((dir / "family").c_str(), 0755);
  ASSERT_EQ(::chown(share.c_str(), -1, 100), 0);
  ::chmod(share.c_str(), 02775);
  fs::create_directories(local().parent_path());
  fs::create_symlink(share, local());
  const std::string body = pattern_bytes(500, 5);
  for (const std::string extension : {"part", "m4a"}) {
    const std::string id = "their_" + extension;
    auto track = use_track(id, body, 500, sha256_hex(body));
    const fs::path audio = track_audio_path(local(), id, track.audio), partial = replace_extension(audio, "part");
    const fs::path theirs = replace_extension(audio, extension);
    test::write_file(theirs, "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    call("soundscape_download", id_arg(id));
    EXPECT_EQ(final_event(id)["error"], "soundscape_download_failed") << id;
    const std::string why = extension == "part" ? "cannot create " + partial.string()
                                                : "cannot rename " + partial.string() + " to " + audio.string();
    EXPECT_EQ(log_lines("soundscape download failed").back(),
              "soundscape download failed id=" + id + " code=soundscape_download_failed detail=" + why +
                  ": owned by another user");
    EXPECT_EQ(test::read_file(theirs), "theirs") << id;
    // The download's own partial file goes when it fails.
    if (extension == "m4a") EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    fs::remove(theirs);
  }
  call("soundscape_download", id_arg("their_m4a"));
  EXPECT_TRUE(wait_for([&] { return downloads().back()["done"] == true; }));
  EXPECT_EQ(test::read_file(share / ("their_m4a-" + sha256_hex(body).substr(0, 16) + ".m4a")), body);
  EXPECT_EQ(test::mode_of(share), 02775u);
}

TEST_F(DownloadTest, DeletionRemovesOnlyDownloadedAudioAndStopsThePlayer) {
  start();
  for (const char* name : {"a-1.m4a", "b-2.m4a", "c-3.part", "manifest.json", "D-4.M4A", "artwork/a-1.jpg",
                           "dir.m4a/inside.m4a"})
    test::write_file(local() / name, "x");
  player->loaded = "a";
  EXPECT_EQ(call("soundscape_delete_downloads"), std::make_pair(true, json::Value(nullptr)));
  EXPECT_EQ(player->stops, 1);
  for (const char* gone : {"a-1.m4a", "b-2.m4a"}) EXPECT_FALSE(fs::exists(local() / gone)) << gone;
  for (const char* kept : {"c-3.part", "manifest.json", "D-4.M4A", "artwork/a-1.jpg", "dir.m4a/inside.m4a"})
    EXPECT_TRUE(fs::exists(local() / kept)) << kept;
  EXPECT_EQ(events->named("soundscape://catalog").size(), 1u);
  EXPECT_EQ(log_lines("downloaded soundscapes deleted").size(), 1u);
  EXPECT_EQ(call("soundscape_storage").second, 0);
}

// Downloaded audio is what the folder lists, not what opens: a file the user cannot read
// (mode 000) and a link to another user's file count in "soundscape_storage" with the
// sizes the listing gives (a link's own), and the deletion removes each by its name, the
// link itself and never what it leads to. (Run as root, the calls run as a user whom the
// file's mode stops, in a folder that user may write.)
TEST_F(DownloadTest, DownloadedAudioIsWhatTheFolderLists) {
  start();
  test::write_file(local() / "a-1.m4a", std::string(100, 'x'));
  test::write_file(local() / "locked-2.m4a", std::string(20, 'x'));
  fs::permissions(local() / "locked-2.m4a", fs::perms::none);
  // Another user's file: one given away, or, without root, one of root's.
  fs::path theirs = "/etc/passwd";
  if (::geteuid() == 0) {
    theirs = dir / "theirs.m4a";
    test::write_file(theirs, std::string(5000, 'y'));
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  }
  fs::create_symlink(theirs, local() / "linked-3.m4a");
  for (const auto& above : {dir.path(), dir / "data", dir / "data" / "com.tamri.desktop"})
    fs::permissions(above, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  // Sticky, as /tmp is, so that the folder passes the folder rule; the entries are that
  // user's, who may then remove them there.
  fs::permissions(local(), fs::perms::all | fs::perms::sticky_bit);
  if (::geteuid() == 0)
    for (const char* name : {"a-1.m4a", "locked-2.m4a", "linked-3.m4a"})
      ASSERT_EQ(::lchown((local() / name).c_str(), test::kNobody, test::kNobody), 0) << name;
  const auto [stored, deleted, left] = test::as_unprivileged([&] {
    const auto storage = call("soundscape_storage").second;
    const auto deletion = call("soundscape_delete_downloads");
    return std::tuple(storage, deletion, call("soundscape_storage").second);
  });
  EXPECT_EQ(stored, 100 + 20 + theirs.string().size());
  EXPECT_EQ(deleted, std::make_pair(true, json::Value(nullptr)));
  EXPECT_EQ(left, 0);
  for (const char* gone : {"a-1.m4a", "locked-2.m4a", "linked-3.m4a"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(local() / gone))) << gone;
  EXPECT_TRUE(fs::is_regular_file(theirs));
  EXPECT_EQ(log_lines("downloaded soundscapes deleted").size(), 1u);
}

TEST_F(DownloadTest, DeletionWithoutAFolderOrWithAnUnlistableOne) {
  start();
  EXPECT_EQ(call("soundscape_delete_downloads").second, nullptr);
  EXPECT_EQ(players_started, 1);  // started although nothing plays
  EXPECT_EQ(player->stops, 0);
  EXPECT_EQ(events->named("soundscape://catalog").size(), 1u);
  EXPECT_EQ(log_lines("downloaded soundscapes deleted").size(), 1u);

  test::write_file(local(), "a file where the folder belongs");
  auto failed = call("soundscape_delete_downloads");
  EXPECT_FALSE(failed.first);
  EXPECT_EQ(failed.second["code"], "soundscape_delete_failed");
  EXPECT_EQ(events->named("soundscape://catalog").size(), 2u);
  EXPECT_EQ(log_lines("soundscape download could not be deleted").size(), 1u);
}

TEST_F(DownloadTest, DeletionRetriesEachFileAndNamesTheLastThatStayed) {
  // b gives way at its third try; c and d never do; a goes at once.
  std::map<std::string, int> tries;
  std::vector<std::string> refused;
  options.delete_file = [&](const fs::path& path) {
    const auto name = path.filename().string();
    const int attempt = ++tries[name];
    if (name == "b-2.m4a" && attempt >= 3) return fs::remove(path);
    if (name == "b-2.m4a" || name == "c-3.m4a" || name == "d-4.m4a") {
      if (attempt == 1) refused.push_back(path.string());
      return false;
    }
    return fs::remove(path);
  };
  start();
  for (const char* name : {"a-1.m4a", "b-2.m4a", "c-3.m4a", "d-4.m4a", "e-5.part"}) test::write_file(local() / name, "x");
  auto answer = call("soundscape_delete_downloads");
  EXPECT_FALSE(answer.first);
  EXPECT_EQ(tries, (std::map<std::string, int>{{"a-1.m4a", 1}, {"b-2.m4a", 3}, {"c-3.m4a", 10}, {"d-4.m4a", 10}}));
  // The last of the files that stayed, in the order the folder listed them.
  std::string last_failed;
  for (const auto& path : refused)
    if (fs::exists(path) && path.find("b-2") == std::string::npos) last_failed = path;
  ASSERT_FALSE(last_failed.empty());
  EXPECT_EQ(answer.second, (json::Value{{"code", "soundscape_delete_failed"}, {"detail", last_failed}}));
  EXPECT_EQ(log_lines("soundscape download could not be deleted"),
            (std::vector<std::string>{"soundscape download could not be deleted path=" + last_failed}));
  EXPECT_EQ(log_lines("downloaded soundscapes deleted").size(), 0u);
  for (const char* gone : {"a-1.m4a", "b-2.m4a"}) EXPECT_FALSE(fs::exists(local() / gone)) << gone;
  for (const char* kept : {"c-3.m4a", "d-4.m4a", "e-5.part"}) EXPECT_TRUE(fs::exists(local() / kept)) << kept;
  EXPECT_EQ(events->named("soundscape://catalog").size(), 1u);
}

// The commands that read the soundscape files run at once on the caller's thread: each
// has its answer when it returns.
TEST_F(DownloadTest, FileCommandsAnswerBeforeTheyReturn) {
  start();
  const std::string body = pattern_bytes(1000);
  auto track = use_track("held", body, body.size(), sha256_hex(body));
  test::write_file(track_audio_path(local(), "held", track.audio), body);
  std::map<std::string, std::pair<bool, std::string>> answers;
  for (auto name : {"soundscape_list", "soundscape_storage", "soundscape_download"}) {
    EXPECT_EQ(dispatcher.runs(name), api::Runs::Sync) << name;
    auto answer = send(name, std::string_view(name) == "soundscape_download" ? id_arg("held") : json::Value::object());
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << name;
    answers[name] = answer.get();
  }
  const auto list = json::parse(answers["soundscape_list"].second).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["downloaded"], true);
  EXPECT_EQ(answers["soundscape_storage"], std::pair(true, std::string("1000")));
  EXPECT_EQ(answers["soundscape_download"], std::pair(true, std::string("null")));  // present: nothing to fetch
  EXPECT_EQ(server.hits("/audio/held.m4a"), 0u);
}

// Deleting the downloads removes the files on the caller's thread, its waits between the
// tries of a file that stays included, and answers before it returns.
TEST_F(DownloadTest, DeletionRunsOnTheCallersThread) {
  std::vector<std::thread::id> removers;
  options.delete_file = [&removers](const fs::path& path) {
    removers.push_back(std::this_thread::get_id());
    return removers.size() > 1 && fs::remove(path);  // the first try fails: a wait, then a second
  };
  start();
  test::write_file(local() / "a-1.m4a", "x");
  auto answer = send("soundscape_delete_downloads");
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::pair(true, std::string("null")));
  EXPECT_EQ(removers, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
  EXPECT_FALSE(fs::exists(local() / "a-1.m4a"));
  EXPECT_EQ(events->named("soundscape://catalog").size(), 1u);
}

TEST_F(DownloadTest, CatalogueCommands) {
  start();
  auto [ok, list] = call("soundscape_list");
  ASSERT_TRUE(ok);
  std::vector<std::string> ids;
  for (auto& t : list) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"rain_and_thunder", "rethymno", "pre_jazz_fest", "kuolontahti_atmos",
                                           "one_drone_to_rule"}));
  EXPECT_EQ(last_text.substr(0, last_text.find('}') + 1),
            R"([{"id":"rain_and_thunder","title":"Rain and Thunder @ Tamri Headquarters","bytes":9550611,"downloaded":false,"artwork":false})");

  auto shipped = catalog_tracks(*state)[2];
  test::write_file(track_artwork_path(local(), shipped.id, *shipped.artwork), "\xff\xd8jpeg");
  EXPECT_EQ(call("soundscape_artwork", id_arg(shipped.id)).second, "data:image/jpeg;base64,/9hqcGVn");
  EXPECT_EQ(call("soundscape_artwork", id_arg("rain_and_thunder")).second, nullptr);
  EXPECT_EQ(call("soundscape_artwork", id_arg("unknown")).second, nullptr);
  EXPECT_EQ(call("soundscape_artwork", id_arg("one_drone_to_rule")).second, nullptr);  // no file
  // A FIFO or a link to a device in the picture's place is not read: the call answers.
  const auto artwork = track_artwork_path(local(), shipped.id, *shipped.artwork);
  fs::remove(artwork);
  ASSERT_EQ(::mkfifo(artwork.c_str(), 0600), 0);
  EXPECT_EQ(call("soundscape_artwork", id_arg(shipped.id)).second, nullptr);
  fs::remove(artwork);
  fs::create_symlink("/dev/zero", artwork);
  EXPECT_EQ(call("soundscape_artwork", id_arg(shipped.id)).second, nullptr);

  EXPECT_EQ(dispatcher.runs("soundscape_marks"), api::Runs::Sync);
  EXPECT_EQ(dispatcher.runs("soundscape_mark"), api::Runs::Sync);
  EXPECT_EQ(json::dump(call("soundscape_marks").second), R"({"announced":[],"seen":[]})");
  EXPECT_EQ(call("soundscape_mark", json::Value{{"kind", "seen"}, {"ids", {"a_b"}}}).second, nullptr);
  EXPECT_EQ(json::dump(call("soundscape_marks").second), R"({"announced":[],"seen":["a_b"]})");
  auto bad_kind = call("soundscape_mark", json::Value{{"kind", "SEEN"}, {"ids", json::Value::array()}});
  EXPECT_EQ(json::dump(bad_kind.second), R"({"code":"invalid_argument","detail":"kind: SEEN"})");
}

// Marks sent one after the other without waiting land in the order of the calls: round
// after round, the file lists the ids as they were marked.
TEST_F(DownloadTest, MarksSentWithoutWaitingLandInCallOrder) {
  start();
  std::vector<std::string> marked;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::future<std::pair<bool, std::string>>> answers;
    for (const char* prefix : {"a_", "b_"}) {
      marked.push_back(prefix + std::to_string(round));
      answers.push_back(send("soundscape_mark", json::Value{{"kind", "seen"}, {"ids", {marked.back()}}}));
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(test::scaled(10s)), std::future_status::ready);
      EXPECT_EQ(answer.get(), std::pair(true, std::string("null")));
    }
  }
  EXPECT_EQ(call("soundscape_marks").second["seen"], json::Value(marked));
}

}  // namespace
}  // namespace tamri::soundscape
