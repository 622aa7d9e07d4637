// MP4 box walk for the loop points. All numbers in MP4 boxes are big-endian.
#include "soundscape/loop_info.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/byte_order.h"
#include "platform/private_files.h"

namespace tamri::soundscape {
namespace {

constexpr std::uint64_t kMaxMoovBytes = 16 * 1024 * 1024;

// Compares exactly four bytes and checks neither length, so `type` must hold at least four bytes
// and `name` must be a four-letter box name. Callers cut `type` with subspan(4, 4) from a header
// they have already found to be complete.
bool is_type(std::span<const std::uint8_t> type, std::string_view name) {
  return std::memcmp(type.data(), name.data(), 4) == 0;
}

std::string bad_box_size(std::uint64_t size) { return "bad box size " + std::to_string(size); }

// The timescale of an "mdhd" or "mvhd" payload.
expected<std::uint32_t, std::string> header_timescale(std::span<const std::uint8_t> payload) {
  // The first payload byte is the box version. Version 1 stores its two dates in 8 bytes each, so
  // the timescale sits at 4 + 8 + 8 = 20; otherwise they take 4 bytes each and it sits at 4 + 4 +
  // 4 = 12.
  if (payload.empty()) return unexpected(std::string("short box"));
  if (payload[0] == 1) {
    if (payload.size() < 24) return unexpected(std::string("short box"));
    return read_be32(payload, 20);
  }
  if (payload.size() < 16) return unexpected(std::string("short box"));
  return read_be32(payload, 12);
}

// Returns the segment duration and the media time of an "elst" payload. Bytes 4 to 7 hold the
// entry count, and any count but one is refused, since a LoopInfo can describe only a single
// stretch.
expected<std::pair<std::uint64_t, std::int64_t>, std::string> edit_entry(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return unexpected(std::string("short box"));
  if (read_be32(payload, 4) != 1) return unexpected(std::string("edit list with more than one entry"));
  if (payload[0] == 1) {
    if (payload.size() < 24) return unexpected(std::string("short box"));
    return std::pair{read_be64(payload, 8), static_cast<std::int64_t>(read_be64(payload, 16))};
  }
  if (payload.size() < 16) return unexpected(std::string("short box"));
  // The media time is signed. Going through int32_t keeps the sign when it is widened: 0xFFFFFFFF
  // becomes -1, which find_loop_info refuses, instead of 4294967295.
  return std::pair{std::uint64_t{read_be32(payload, 8)},
                   std::int64_t{static_cast<std::int32_t>(read_be32(payload, 12))}};
}

bool is_container(std::span<const std::uint8_t> type) {
  for (std::string_view name : {"moov", "trak", "mdia", "minf", "stbl", "edts"})
    if (is_type(type, name)) return true;
  return false;
}

// Copies the text at once, because a later strerror call may overwrite the buffer it returns.
std::string errno_text(int error) { return std::strerror(error); }

// Reads exactly `size` bytes at `offset`.
expected<void, std::string> read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_text(errno));
    }
    // pread returns 0 at the end of the file, for instance when the file shrank after its size was
    // taken. Without this return the loop would never end.
    if (got == 0) return unexpected(std::string("unexpected end of file"));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

expected<void, std::string> walk_mp4_boxes(std::span<const std::uint8_t> bytes, std::uint32_t& movie_timescale,
                                           std::vector<TrackRecord>& tracks, int depth) {
  // Fewer than 8 bytes left cannot hold a box header, so such a tail is ignored, not reported.
  while (bytes.size() >= 8) {
    const std::uint64_t left = bytes.size();
    std::uint64_t size = read_be32(bytes, 0);
    const auto type = bytes.subspan(4, 4);
    std::uint64_t header = 8;
    // A size field of 0 means the box runs to the end of the range; 1 means the real size follows
    // the type as a 64-bit number, which makes the header 16 bytes long.
    if (size == 0) {
      size = left;
    } else if (size == 1) {
      if (left < 16) return unexpected(std::string("short box"));
      size = read_be64(bytes, 8);
      header = 16;
    }
    // Both bounds matter: a size above `left` would put the subspan calls out of range, and one
    // below `header` would wrap the payload length. As the size is at least 8, each pass also
    // moves forward.
    if (size > left || size < header) return unexpected(bad_box_size(size));
    const auto payload = bytes.subspan(header, size - header);
    const std::size_t n = payload.size();

    if (is_type(type, "trak")) {
      // The record is added before the descent below, so the boxes nested in this "trak" fill
      // tracks.back(). Track boxes met before the first "trak" are skipped.
      tracks.emplace_back();
    } else if (is_type(type, "elst")) {
      if (!tracks.empty()) tracks.back().edit = TAMRI_TRY(edit_entry(payload));
    } else if (is_type(type, "hdlr")) {
      if (!tracks.empty()) {
        if (n < 12) return unexpected(std::string("short hdlr"));
        // The handler type follows 4 bytes of version and flags and 4 further bytes, hence offset
        // 8.
        std::memcpy(tracks.back().handler.data(), payload.data() + 8, 4);
      }
    } else if (is_type(type, "stsd")) {
      if (!tracks.empty()) {
        if (n < 16) return unexpected(std::string("short stsd"));
        // The first entry starts at 8, after version, flags and entry count; its own size takes 4
        // bytes, so its type is at 12.
        std::memcpy(tracks.back().sample_entry.data(), payload.data() + 12, 4);
      }
    } else if (is_type(type, "mdhd")) {
      if (!tracks.empty()) tracks.back().media_timescale = TAMRI_TRY(header_timescale(payload));
    } else if (is_type(type, "mvhd")) {
      movie_timescale = TAMRI_TRY(header_timescale(payload));
    }

    if (is_container(type)) {
      // With the first range at depth 0, a container met at depth 30 is still entered, and one met
      // at depth 31 is refused.
      if (depth + 1 >= kMaxBoxNesting) return unexpected(std::string("boxes nested too deeply"));
      TAMRI_TRY(walk_mp4_boxes(payload, movie_timescale, tracks, depth + 1));
    }
    bytes = bytes.subspan(size);
  }
  return {};
}

expected<LoopInfo, std::string> find_loop_info(std::span<const std::uint8_t> moov_payload) {
  std::uint32_t movie_timescale = 0;
  std::vector<TrackRecord> tracks;
  TAMRI_TRY(walk_mp4_boxes(moov_payload, movie_timescale, tracks));

  const TrackRecord* audio = nullptr;
  for (const auto& track : tracks) {
    if (std::memcmp(track.handler.data(), "soun", 4) == 0) {
      audio = &track;
      break;
    }
  }
  if (!audio) return unexpected(std::string("no audio track"));
  if (std::memcmp(audio->sample_entry.data(), "mp4a", 4) != 0) return unexpected(std::string("no AAC track"));
  if (!audio->edit) return unexpected(std::string("no edit list, the loop would not be gapless"));
  const auto [duration, media_time] = *audio->edit;
  // The zero checks protect the division below and the promise that a LoopInfo's timescale is
  // never 0.
  if (movie_timescale == 0 || media_time < 0 || audio->media_timescale == 0)
    return unexpected(std::string("bad timescale or edit list"));

  // The segment duration moves from the movie's timescale to the track's, rounded half
  // up; the product needs more than 64 bits.
  const unsigned __int128 scaled =
      (static_cast<unsigned __int128>(duration) * audio->media_timescale + movie_timescale / 2) / movie_timescale;
  // For example, a duration of 5 at movie timescale 1000 and media timescale 44100 gives (220500 +
  // 500) / 1000 = 221 frames, from an exact 220.5.
  const auto frames = static_cast<std::uint64_t>(scaled);
  // Catches a zero duration and also one that rounds down to no frame at all.
  if (frames == 0) return unexpected(std::string("empty loop"));
  return LoopInfo{media_time, frames, audio->media_timescale};
}

expected<LoopInfo, std::string> read_loop_info(const std::filesystem::path& path) {
  // The program's own regular file only: a FIFO that took the track's name must not hold
  // the open, and a link at it is followed only when it is the user's own.
  auto opened = platform::open_own_file(path, O_RDONLY);
  if (!opened) return unexpected(opened.error().message());
  const int fd = opened->get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unexpected(errno_text(errno));
  const auto length = static_cast<std::uint64_t>(info.st_size);

  std::uint64_t offset = 0;
  // `offset` never passes `length`, because each size is checked against `remaining` before it is
  // added; so this unsigned difference cannot wrap.
  while (length - offset >= 8) {
    std::uint8_t head[16];
    TAMRI_TRY(read_at(fd, offset, head, 8));
    const std::span<const std::uint8_t> h(head);
    const std::uint64_t remaining = length - offset;
    std::uint64_t size = read_be32(h, 0);
    std::uint64_t header = 8;
    if (size == 0) {
      size = remaining;
    } else if (size == 1) {
      // The second half of the header is read only for a 64-bit size. If the file ends before it,
      // read_at reports the end of the file.
      TAMRI_TRY(read_at(fd, offset + 8, head + 8, 8));
      size = read_be64(h, 8);
      header = 16;
    }
    if (size < header || size > remaining) return unexpected(bad_box_size(size));
    if (is_type(h.subspan(4, 4), "moov")) {
      // Checked before the buffer is allocated, so a huge size in the header cannot claim that
      // much memory. The bound covers the box's header too.
      if (size > kMaxMoovBytes) return unexpected(std::string("moov too large"));
      std::vector<std::uint8_t> box(size);
      TAMRI_TRY(read_at(fd, offset, box.data(), box.size()));
      // The first "moov" decides the result, even when it is an error; later boxes are not looked
      // at.
      return find_loop_info(std::span<const std::uint8_t>(box).subspan(header));
    }
    offset += size;
  }
  return unexpected(std::string("no moov"));
}

}  // namespace tamri::soundscape
