// Manifest reading, per-track checks, track-list comparison and the built-in catalogue.
#include "soundscape/catalog.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "support/capture_sink.h"

namespace tamri::soundscape {
namespace {

// Builds manifests as JSON values, breaks one thing at a time and checks what the parser makes of
// the text. Two outcomes are kept apart: a document of the wrong shape fails as a whole with an
// error text, while a well-formed track that breaks a rule is dropped with one warning and the
// rest is kept. The three helpers below nest, asset into track into manifest, and their defaults
// are valid, so a case fails only for the part it changes. Tests that look at warnings hold a
// ScopedCapture, which must exist before the parse it observes.
const std::string kDigest(64, 'a');

// The size is taken as a JSON value rather than an integer, so a caller can pass any kind of
// number or another type.
json::OrderedValue asset_json(std::string url, json::OrderedValue bytes, std::string sha) {
  json::OrderedValue a = json::OrderedValue::object();
  a["url"] = std::move(url);
  a["bytes"] = std::move(bytes);
  a["sha256"] = std::move(sha);
  return a;
}

// Leaves out the artwork key altogether; cases that need one, or an explicit null, add it to the
// result.
json::OrderedValue track_json(std::string id, std::string title = "A title") {
  json::OrderedValue t = json::OrderedValue::object();
  t["id"] = std::move(id);
  t["title"] = std::move(title);
  t["audio"] = asset_json("https://h/a.m4a", 1000, kDigest);
  return t;
}

std::string manifest_text(std::vector<json::OrderedValue> tracks, json::OrderedValue version = 1) {
  json::OrderedValue m = json::OrderedValue::object();
  m["version"] = std::move(version);
  m["tracks"] = json::OrderedValue::array();
  for (auto& t : tracks) m["tracks"].push_back(std::move(t));
  return json::dump(m);
}

// An empty error_part matches any text, since find("") gives 0. Those cases therefore prove only
// that the document is refused with a non-empty error, and leave the wording free.
TEST(ManifestReader, RefusesWholeDocuments) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // A size of -1 or 1.5 is no valid byte count and fails the whole document, unlike a size of 0,
  // which costs only its track. The array forms fail on a wrong number of elements: an asset with
  // two of its three, a manifest with three instead of two. The version 4294967296 is 2^32, one
  // more than 32 unsigned bits hold.
  const std::vector<Case> cases = {
      {manifest_text({}, 2), "manifest version 2"},
      {R"({"tracks": []})", "missing field `version`"},
      {R"({"version": 1})", "missing field `tracks`"},
      {R"({"version": 1, "version": 1, "tracks": []})", "duplicate field"},
      {"\xEF\xBB\xBF" + manifest_text({}), ""},
      {R"({"version": 1, "tracks": [{"id": "a", "title": "t", "audio": {"url": "https://x", "bytes": -1, "sha256": "x"}}]})",
       ""},
      {R"({"version": 1, "tracks": [{"id": "a", "title": "t", "audio": {"url": "https://x", "bytes": 1.5, "sha256": "x"}}]})",
       ""},
      {R"({"version": 1, "tracks": [{"id": "a", "title": "t", "audio": {"url": "https://x", "sha256": "x"}}]})",
       "missing field `bytes`"},
      {R"({"version": 1, "tracks": [{"title": "t"}]})", "missing field `id`"},
      {R"({"version": 1, "tracks": [{"id": "a", "title": "t", "audio": "x"}]})", "struct Asset"},
      {R"({"version": 1, "tracks": [7]})", "struct ManifestTrack"},
      {R"("manifest")", "struct Manifest"},
      {R"([1, [["a", "t", ["https://x", 1]]]])", ""},
      {R"([1, [], 3])", ""},
      {R"({"version": 4294967296, "tracks": []})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_manifest(c.text);
    // Must stop the test here, because the lines below read error(), which a successful result
    // does not have.
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.text << " -> " << got.error();
    EXPECT_FALSE(got.error().empty());
  }
}

// Structures may come as arrays with their fields in a fixed order: id, title, audio, artwork for
// a track, and url, bytes, digest for an asset. The artwork may be missing or null at the end.
// Unknown keys are ignored at each level tried: manifest, track and asset.
TEST(ManifestReader, ArrayFormsUnknownKeysAndMissingArtwork) {
  // Each raw string ends at the first )" it meets, so the quote just before that stays in the JSON
  // and opens the digest's string; the next piece begins with the quote that closes it.
  const std::string text = R"({"version": 1, "extra": {"deep": [1]}, "tracks": [
    ["one", "One", ["https://h/1.m4a", 10, ")" + kDigest + R"("]],
    ["two", "Two", ["https://h/2.m4a", 10, ")" + kDigest + R"("], null],
    {"id": "three", "title": "Three", "audio": ["https://h/3.m4a", 10, ")" + kDigest + R"("],
     "artwork": {"url": "https://h/3.jpg", "bytes": 5, "sha256": ")" + kDigest + R"(", "x": 1}, "more": true}]})";
  auto got = parse_manifest(text);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->tracks.size(), 3u);
  EXPECT_FALSE(got->tracks[0].artwork);
  EXPECT_FALSE(got->tracks[1].artwork);
  ASSERT_TRUE(got->tracks[2].artwork);
  EXPECT_EQ(got->tracks[2].artwork->bytes, 5u);
}

TEST(ManifestReader, DropsTracksThatBreakARuleWithTheReason) {
  struct Case {
    json::OrderedValue track;
    std::string why;  // empty: kept
  };
  auto with_audio = [](json::OrderedValue t, json::OrderedValue audio) {
    t["audio"] = std::move(audio);
    return t;
  };
  auto with_artwork = [](json::OrderedValue t, json::OrderedValue art) {
    t["artwork"] = std::move(art);
    return t;
  };
  const std::string id64(64, 'a');
  // Limits are tried on both sides: ids of 64 and 65 characters, titles of 200 and 201, audio of
  // 524,288,000 bytes (500 MiB) and one more, artwork of 5,242,880 (5 MiB) and one more. A title
  // of spaces counts as blank even with the wide space U+3000. Digests must be 64 lowercase hex
  // digits. Bad artwork drops the whole track, not just the picture.
  std::vector<Case> cases = {
      {track_json(id64), ""},
      {track_json(std::string(65, 'a')), "bad id"},
      {track_json(""), "bad id"},
      {track_json("Upper"), "bad id"},
      {track_json("with-hyphen"), "bad id"},
      {track_json("rethymno"), "app track id"},
      {track_json("rain_and_thunder"), "app track id"},
      {track_json("t200", std::string(200, 'x')), ""},
      {track_json("t201", std::string(201, 'x')), "bad title"},
      {track_json("spaces", " \t\u3000 "), "bad title"},
      {with_audio(track_json("max"), asset_json("https://h", 524'288'000, kDigest)), ""},
      {with_audio(track_json("zero"), asset_json("https://h", 0, kDigest)), "bad audio"},
      {with_audio(track_json("over"), asset_json("https://h", 524'288'001, kDigest)), "bad audio"},
      {with_audio(track_json("plain"), asset_json("http://h/a.m4a", 10, kDigest)), "bad audio"},
      {with_audio(track_json("upperhex"), asset_json("https://h", 10, std::string(64, 'A'))), "bad audio"},
      {with_audio(track_json("short"), asset_json("https://h", 10, std::string(63, 'a'))), "bad audio"},
      {with_audio(track_json("bare"), asset_json("https://", 10, kDigest)), ""},
      {with_artwork(track_json("artmax"), asset_json("https://h/x.jpg", 5'242'880, kDigest)), ""},
      {with_artwork(track_json("artover"), asset_json("https://h/x.jpg", 5'242'881, kDigest)), "bad artwork"},
      {with_artwork(track_json("artnull"), nullptr), ""},
  };
  for (auto& c : cases) {
    // Made anew for each case, so the record count below belongs to this track alone.
    test::ScopedCapture capture;
    const std::string id = c.track["id"].get<std::string>();
    auto got = parse_manifest(manifest_text({c.track}));
    ASSERT_TRUE(got) << got.error();
    if (c.why.empty()) {
      EXPECT_EQ(got->tracks.size(), 1u) << id;
      EXPECT_TRUE(capture.records().empty()) << id;
      continue;
    }
    EXPECT_TRUE(got->tracks.empty()) << id;
    auto records = capture.records();
    // A dropped track gives exactly one record, which names the rule it broke.
    ASSERT_EQ(records.size(), 1u) << id;
    EXPECT_EQ(records[0].level, logging::Level::Warn);
    EXPECT_EQ(records[0].target, "tamri_app_lib::soundscape::catalog");
    EXPECT_EQ(records[0].message, "soundscape manifest: track skipped");
    EXPECT_EQ(records[0].field("id"), id);
    EXPECT_EQ(records[0].field("why"), c.why) << id;
  }
}

TEST(ManifestReader, DuplicateIdsKeepTheFirstValidOne) {
  test::ScopedCapture capture;
  auto first = track_json("same", "First");
  auto bad = track_json("dup", "  ");
  auto second = track_json("same", "Second");
  auto later = track_json("dup", "Later");
  // The parser goes through them in this order: the blank title drops "dup", "First" takes "same",
  // "Second" is refused as a duplicate, and "Later" takes the id "dup" that is still free. The
  // first warning is thus the bad title and the second the duplicate.
  auto got = parse_manifest(manifest_text({bad, first, second, later}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->tracks.size(), 2u);
  EXPECT_EQ(got->tracks[0].title, "First");
  EXPECT_EQ(got->tracks[1].title, "Later");  // a dropped track does not claim its id
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "soundscape manifest: duplicate id skipped id=same");
}

TEST(SameTracks, ComparesEveryFieldInOrder) {
  // Copies the tracks out of the temporary result, which is gone after this statement.
  auto base = parse_manifest(manifest_text({track_json("a"), track_json("b")}))->tracks;
  EXPECT_TRUE(same_tracks(base, base));
  auto reordered = base;
  std::swap(reordered[0], reordered[1]);
  EXPECT_FALSE(same_tracks(base, reordered));
  // A strict prefix of base, so comparing only the elements both lists have would wrongly call
  // them equal.
  auto shorter = base;
  shorter.pop_back();
  EXPECT_FALSE(same_tracks(base, shorter));
  for (int field = 0; field < 6; ++field) {
    auto changed = base;
    // The last track is the one changed, so a comparison that looked only at the first would be
    // caught. A field added to a track needs its own case here and a higher loop bound.
    auto& t = changed[1];
    switch (field) {
      case 0: t.title += "!"; break;
      case 1: t.audio.url += "x"; break;
      case 2: t.audio.bytes += 1; break;
      // The digest is all 'a', so this changes one character and keeps the length.
      case 3: t.audio.sha256[0] = 'b'; break;
      case 4: t.artwork = Asset{"https://h/a.jpg", 1, kDigest}; break;
      case 5: t.id = "c"; break;
    }
    EXPECT_FALSE(same_tracks(base, changed)) << field;
  }
}

TEST(Catalog, ShippedManifestParsesWithItsThreeTracks) {
  test::ScopedCapture capture;
  auto shipped = parse_manifest(shipped_manifest_text());
  ASSERT_TRUE(shipped) << shipped.error();
  ASSERT_EQ(shipped->tracks.size(), 3u);
  EXPECT_EQ(shipped->tracks[0].id, "pre_jazz_fest");
  EXPECT_EQ(shipped->tracks[1].id, "kuolontahti_atmos");
  EXPECT_EQ(shipped->tracks[2].id, "one_drone_to_rule");
  EXPECT_EQ(shipped->tracks[2].audio.bytes, 71'437'163u);
  for (const auto& t : shipped->tracks) EXPECT_TRUE(t.artwork) << t.id;
  // No warning means that no shipped track was dropped or skipped as a duplicate. The ids, their
  // order and the last track's size are fixed above, so a change to the shipped manifest must be
  // matched here.
  EXPECT_TRUE(capture.records().empty());
}

TEST(Catalog, AppTracksComeFirstWithTheirAddresses) {
  // The given base address goes in front of a fixed path. These tracks come from the program and
  // not from a manifest, which is why the reader refuses a manifest track with the id
  // "rain_and_thunder" as an app track id.
  auto tracks = app_tracks("https://store.example");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].id, "rain_and_thunder");
  EXPECT_EQ(tracks[0].title, "Rain and Thunder @ Tamri Headquarters");
  EXPECT_EQ(tracks[0].audio.url, "https://store.example/tamri-soundscapes/v1/rain_and_thunder.m4a");
  EXPECT_EQ(tracks[0].audio.bytes, 9'550'611u);
  EXPECT_EQ(tracks[1].title, "Waves of R\u00e9thymno");
  EXPECT_EQ(tracks[1].audio.bytes, 26'330'729u);
  EXPECT_EQ(tracks[1].audio.sha256.size(), 64u);
  EXPECT_FALSE(tracks[1].artwork);
}

}  // namespace
}  // namespace tamri::soundscape
