// Test tracks made at test time with FFmpeg's AAC encoder (noise substitution off, so
// that decoding after a seek is bit-exact), and a reference decode of a whole file with
// its edit list ignored.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tamri::test {

// ffmpeg's lavfi source `source` encoded into `path` with `extra` muxer options.
inline bool make_track(const std::filesystem::path& path, const std::string& source, const std::string& extra = "") {
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i '" + source +
                              "' -c:a aac -aac_pns 0 -b:a 128k " + extra + " '" + path.string() + "'";
  return std::system(command.c_str()) == 0;
}

// Every decoded frame from the file's first packet, all channels interleaved.
struct Decoded {
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
  float at(std::size_t frame, int channel) const { return samples[frame * channels + channel]; }
};

inline Decoded decode_whole(const std::filesystem::path& path) {
  Decoded out;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "ignore_editlist", "1", 0);
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, &options) < 0) {
    av_dict_free(&options);
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  av_dict_free(&options);
  int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  const AVCodec* codec = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, format->streams[index]->codecpar);
  decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  out.rate = decoder->sample_rate;
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0) {
      while (avcodec_receive_frame(decoder, frame) >= 0) {
        EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
        out.channels = frame->ch_layout.nb_channels;
        for (int i = 0; i < frame->nb_samples; ++i)
          for (int c = 0; c < out.channels; ++c)
            out.samples.push_back(reinterpret_cast<const float*>(frame->extended_data[c])[i]);
      }
    }
    av_packet_unref(packet);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return out;
}

}  // namespace tamri::test
