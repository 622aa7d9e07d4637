// The looping source on FFmpeg. The mov demuxer runs with its edit-list handling off
// and the decoder with its own priming skip off: the source itself drops the frames
// before the loop and stops at its end, so that every pass is the same frames.
#include "soundscape/source.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "core/expected.h"
#include "platform/private_files.h"

namespace tamri::soundscape {
namespace {

// FFmpeg's entry points, loaded when the first track opens rather than with the program:
// a program that plays no soundscape never loads FFmpeg and the many libraries behind it,
// whose relocated data alone is megabytes of memory and whose loading is a good part of
// the program's start.
#define TAMRI_FFMPEG_FUNCTIONS(X) \
  X(av_strerror) X(av_malloc) X(av_free) X(av_freep) X(av_sample_fmt_is_planar) X(av_get_packed_sample_fmt) \
  X(av_dict_set) X(av_dict_free) X(av_log_set_level) X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) \
  X(avcodec_find_decoder) X(avcodec_alloc_context3) X(avcodec_parameters_to_context) X(avcodec_open2) \
  X(avcodec_free_context) X(avcodec_send_packet) X(avcodec_receive_frame) X(av_packet_alloc) X(av_packet_free) \
  X(av_packet_unref) X(avio_alloc_context) X(avio_context_free) X(avformat_alloc_context) \
  X(avformat_open_input) X(avformat_close_input) X(av_find_input_format) X(av_seek_frame) X(av_read_frame)

struct Ffmpeg {
#define TAMRI_FFMPEG_SLOT(name) decltype(&::name) name = nullptr;
  TAMRI_FFMPEG_FUNCTIONS(TAMRI_FFMPEG_SLOT)
#undef TAMRI_FFMPEG_SLOT
};

expected<Ffmpeg, std::string> load_ffmpeg() {
  // The container library of the version built against brings the codec and utility
  // libraries it was built with; looking names up through it finds theirs too.
  const std::string name = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return unexpected("cannot load FFmpeg: " + std::string(::dlerror()));
  Ffmpeg f;
  std::string absent;
#define TAMRI_FFMPEG_TAKE(name)                                      \
  f.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  if (!f.name && absent.empty()) absent = #name;
  TAMRI_FFMPEG_FUNCTIONS(TAMRI_FFMPEG_TAKE)
#undef TAMRI_FFMPEG_TAKE
  if (!absent.empty()) return unexpected("cannot load FFmpeg: " + name + " lacks " + absent);
  // The library's own messages would go to standard error; failures reach our callers
  // as texts instead.
  f.av_log_set_level(AV_LOG_QUIET);
  return f;
}

const expected<Ffmpeg, std::string>& ffmpeg_library() {
  static const expected<Ffmpeg, std::string> loaded = load_ffmpeg();
  return loaded;
}

// Only once open_looping_source has found the library loaded.
const Ffmpeg& ffmpeg() { return *ffmpeg_library(); }

// Decoded frames are taken from this far before a seek target, so that the decoder's
// overlap from the previous frames is complete when the target is reached.
constexpr std::int64_t kSeekPreroll = 2048;

// The media file is read through a buffer of this many bytes.
constexpr int kReadBufferBytes = 65536;

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ffmpeg().av_strerror(code, text, sizeof text);
  return text;
}

// The open file under the demultiplexer: the descriptor and the buffered stream the
// demultiplexer reads it through.
class FileStream {
 public:
  static expected<std::unique_ptr<FileStream>, std::string> open(const std::filesystem::path& path) {
    // Not a FIFO or a device that took the track's name (they would hold the feeder),
    // nor a link at it that someone else may have made: only the user's own regular file.
    auto opened = platform::open_own_file(path, O_RDONLY);
    if (!opened) return unexpected(opened.error().message());
    const int fd = opened->release();
    auto stream = std::unique_ptr<FileStream>(new FileStream(fd));
    auto* buffer = static_cast<unsigned char*>(ffmpeg().av_malloc(kReadBufferBytes));
    if (!buffer) return unexpected(av_text(AVERROR(ENOMEM)));
    stream->context_ = ffmpeg().avio_alloc_context(buffer, kReadBufferBytes, 0, stream.get(), &FileStream::read, nullptr,
                                          &FileStream::seek);
    if (!stream->context_) {
      ffmpeg().av_free(buffer);
      return unexpected(av_text(AVERROR(ENOMEM)));
    }
    return stream;
  }

  ~FileStream() {
    if (context_) {
      // The buffer may have been replaced by the library: free the one it holds now.
      ffmpeg().av_freep(&context_->buffer);
      ffmpeg().avio_context_free(&context_);
    }
    ::close(fd_);
  }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  AVIOContext* context() const { return context_; }

 private:
  explicit FileStream(int fd) : fd_(fd) {}

  static int read(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = static_cast<FileStream*>(opaque)->fd_;
    for (;;) {
      const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(size));
      if (got > 0) return static_cast<int>(got);
      if (got == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<FileStream*>(opaque)->fd_;
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

  int fd_;
  AVIOContext* context_ = nullptr;
};

struct FormatCloser {
  void operator()(AVFormatContext* c) const { ffmpeg().avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { ffmpeg().avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { ffmpeg().av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { ffmpeg().av_frame_free(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

expected<CodecPtr, std::string> make_decoder(const AVStream& stream) {
  const AVCodec* codec = ffmpeg().avcodec_find_decoder(stream.codecpar->codec_id);
  if (!codec) return unexpected(av_text(AVERROR_DECODER_NOT_FOUND));
  CodecPtr decoder(ffmpeg().avcodec_alloc_context3(codec));
  if (!decoder) return unexpected(av_text(AVERROR(ENOMEM)));
  if (int rc = ffmpeg().avcodec_parameters_to_context(decoder.get(), stream.codecpar); rc < 0) return unexpected(av_text(rc));
  decoder->pkt_timebase = stream.time_base;
  // Priming is ours to drop: the decoder only reports it.
  decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if (int rc = ffmpeg().avcodec_open2(decoder.get(), codec, nullptr); rc < 0) return unexpected(av_text(rc));
  return decoder;
}

// How a frame's samples are laid out.
struct SampleLayout {
  bool planar = false;
  AVSampleFormat packed = AV_SAMPLE_FMT_NONE;
};

SampleLayout layout_of(int format) {
  const auto fmt = static_cast<AVSampleFormat>(format);
  return {ffmpeg().av_sample_fmt_is_planar(fmt) != 0, ffmpeg().av_get_packed_sample_fmt(fmt)};
}

// One sample of channel `ch`, frame `i`, as a float.
float sample_at(const AVFrame& f, SampleLayout layout, int ch, int i, int channels) {
  const int plane = layout.planar ? ch : 0;
  const int index = layout.planar ? i : i * channels + ch;
  const std::uint8_t* data = f.extended_data[plane];
  switch (layout.packed) {
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[index];
    case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(data)[index]);
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const std::int16_t*>(data)[index] / 32768.0f;
    case AV_SAMPLE_FMT_S32: return static_cast<float>(reinterpret_cast<const std::int32_t*>(data)[index] / 2147483648.0);
    case AV_SAMPLE_FMT_U8: return (data[index] - 128) / 128.0f;
    default: return 0.0f;
  }
}

bool supported_format(SampleLayout layout) {
  switch (layout.packed) {
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_U8: return true;
    default: return false;
  }
}

class LoopingSource final : public audio::AudioSource {
 public:
  LoopingSource(std::unique_ptr<FileStream> file, FormatPtr reader, int stream_index, CodecPtr decoder,
                const LoopInfo& loop)
      : file_(std::move(file)),
        reader_(std::move(reader)),
        stream_index_(stream_index),
        decoder_(std::move(decoder)),
        sample_rate_(static_cast<std::uint32_t>(reader_->streams[stream_index]->codecpar->sample_rate)),
        loop_start_(static_cast<std::uint64_t>(loop.start)),
        loop_frames_(loop.frames),
        skip_(loop_start_),
        packet_(ffmpeg().av_packet_alloc()),
        frame_(ffmpeg().av_frame_alloc()) {
    pending_.reserve(2 * 8192);
  }

  std::uint32_t sample_rate() const override { return sample_rate_; }
  unsigned channels() const override { return 2; }

  // Positions the source `offset` frames into the loop.
  expected<void, std::string> position(std::uint64_t offset) {
    // Both terms come from the file; 128 bits so the sum cannot wrap.
    const unsigned __int128 target = static_cast<unsigned __int128>(loop_start_) + offset;
    const unsigned __int128 from = target > kSeekPreroll ? target - kSeekPreroll : 0;
    if (from > static_cast<unsigned __int128>(INT64_MAX)) return unexpected(av_text(AVERROR(EINVAL)));
    const auto reached = static_cast<std::uint64_t>(TAMRI_TRY(seek(static_cast<std::int64_t>(from))));
    skip_ = target > reached ? static_cast<std::uint64_t>(std::min<unsigned __int128>(target - reached, UINT64_MAX)) : 0;
    position_ = offset;
    return {};
  }

  expected<void, std::string> read(std::span<float> buffer) override {
    const std::size_t wanted = buffer.size() / 2;
    std::size_t written = 0;
    while (written < wanted) {
      if (position_ >= loop_frames_) {
        const auto reached = static_cast<std::uint64_t>(TAMRI_TRY(seek(0)));
        skip_ = loop_start_ > reached ? loop_start_ - reached : 0;
        position_ = 0;
      }
      if (pending_index_ >= pending_.size()) {
        const auto more = TAMRI_TRY(decode_next());
        if (!more) {
          // The stream ended: the pass ends here and the next round wraps.
          if (position_ == 0) return unexpected(std::string("no audio"));
          position_ = loop_frames_;
          continue;
        }
        continue;
      }
      const std::uint64_t available = (pending_.size() - pending_index_) / 2;
      const std::uint64_t k = std::min(skip_, available);
      pending_index_ += 2 * k;
      skip_ -= k;
      const std::uint64_t n = std::min({std::uint64_t{wanted - written}, available - k, loop_frames_ - position_});
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_index_), 2 * n,
                  buffer.begin() + static_cast<std::ptrdiff_t>(2 * written));
      pending_index_ += 2 * n;
      position_ += n;
      written += n;
    }
    return {};
  }

 private:
  // Seeks back to `ts` or before, takes a fresh decoder, and reads the first packet of
  // the track, whose timestamp is the one reached; that packet is decoded next.
  expected<std::int64_t, std::string> seek(std::int64_t ts) {
    if (int rc = ffmpeg().av_seek_frame(reader_.get(), stream_index_, ts, AVSEEK_FLAG_BACKWARD); rc < 0)
      return unexpected(av_text(rc));
    decoder_ = TAMRI_TRY(make_decoder(*reader_->streams[stream_index_]));
    pending_.clear();
    pending_index_ = 0;
    held_ = false;
    const auto got = TAMRI_TRY(next_packet());
    if (!got) return ts;
    held_ = true;
    const std::int64_t pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    return pts == AV_NOPTS_VALUE ? ts : std::max<std::int64_t>(pts, 0);
  }

  // The next packet of the track into packet_; false at the end of the file.
  expected<bool, std::string> next_packet() {
    for (;;) {
      ffmpeg().av_packet_unref(packet_.get());
      const int rc = ffmpeg().av_read_frame(reader_.get(), packet_.get());
      if (rc == AVERROR_EOF) return false;
      if (rc < 0) return unexpected(av_text(rc));
      if (packet_->stream_index == stream_index_) return true;
    }
  }

  // Decodes packets until frames are pending; false at the end of the file.
  expected<bool, std::string> decode_next() {
    pending_.clear();
    pending_index_ = 0;
    while (pending_.empty()) {
      if (held_) {
        held_ = false;
      } else {
        const auto got = TAMRI_TRY(next_packet());
        if (!got) return false;
      }
      int rc = ffmpeg().avcodec_send_packet(decoder_.get(), packet_.get());
      ffmpeg().av_packet_unref(packet_.get());
      if (rc == AVERROR_INVALIDDATA) continue;  // a bad packet is dropped
      if (rc < 0) return unexpected(av_text(rc));
      for (;;) {
        rc = ffmpeg().avcodec_receive_frame(decoder_.get(), frame_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc == AVERROR_INVALIDDATA) break;
        if (rc < 0) return unexpected(av_text(rc));
        append_frame(*frame_);
        ffmpeg().av_frame_unref(frame_.get());
      }
    }
    return true;
  }

  // Keeps the first two channels of every frame, counted by the frame's own channel
  // count (a mono frame is heard on both sides).
  void append_frame(const AVFrame& f) {
    const int channels = std::max(f.ch_layout.nb_channels, 1);
    const SampleLayout layout = layout_of(f.format);
    if (!supported_format(layout)) return;
    for (int i = 0; i < f.nb_samples; ++i) {
      const float left = sample_at(f, layout, 0, i, channels);
      pending_.push_back(left);
      pending_.push_back(channels >= 2 ? sample_at(f, layout, 1, i, channels) : left);
    }
  }

  std::unique_ptr<FileStream> file_;  // outlives the demultiplexer reading it
  FormatPtr reader_;
  int stream_index_;
  CodecPtr decoder_;
  std::uint32_t sample_rate_;
  std::uint64_t loop_start_;
  std::uint64_t loop_frames_;
  std::uint64_t skip_;
  std::uint64_t position_ = 0;
  PacketPtr packet_;
  FramePtr frame_;
  bool held_ = false;
  std::vector<float> pending_;
  std::size_t pending_index_ = 0;
};

}  // namespace

expected<std::unique_ptr<audio::AudioSource>, std::string> open_looping_source(const std::filesystem::path& path,
                                                                              const LoopInfo& loop,
                                                                              std::uint64_t start_frame) {
  TAMRI_TRY(ffmpeg_library());
  auto file = TAMRI_TRY(FileStream::open(path));
  AVDictionary* options = nullptr;
  ffmpeg().av_dict_set(&options, "ignore_editlist", "1", 0);
  AVFormatContext* raw = ffmpeg().avformat_alloc_context();
  if (!raw) {
    ffmpeg().av_dict_free(&options);
    return unexpected(av_text(AVERROR(ENOMEM)));
  }
  raw->pb = file->context();
  // On failure the library frees the context it was given (the stream stays ours).
  const int rc = ffmpeg().avformat_open_input(&raw, path.c_str(), ffmpeg().av_find_input_format("mov"), &options);
  ffmpeg().av_dict_free(&options);
  if (rc < 0) return unexpected(av_text(rc));
  FormatPtr reader(raw);

  int index = -1;
  for (unsigned i = 0; i < reader->nb_streams; ++i) {
    if (reader->streams[i]->codecpar->codec_id == AV_CODEC_ID_AAC) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index < 0) return unexpected(std::string("no AAC track"));
  for (unsigned i = 0; i < reader->nb_streams; ++i)
    if (static_cast<int>(i) != index) reader->streams[i]->discard = AVDISCARD_ALL;
  if (reader->streams[index]->codecpar->sample_rate <= 0) return unexpected(std::string("no sample rate"));
  auto decoder = TAMRI_TRY(make_decoder(*reader->streams[index]));

  auto source = std::make_unique<LoopingSource>(std::move(file), std::move(reader), index, std::move(decoder), loop);
  if (start_frame != 0) TAMRI_TRY(source->position(start_frame % std::max<std::uint64_t>(loop.frames, 1)));
  return std::unique_ptr<audio::AudioSource>(std::move(source));
}

}  // namespace tamri::soundscape
