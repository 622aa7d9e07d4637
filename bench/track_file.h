// A test track that a benchmark makes once with FFmpeg in the temporary folder and that
// goes with the process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tamri::bench {

class TrackFile {
 public:
  // Encodes "<prefix>-<pid>.m4a" with FFmpeg, `encode` being its arguments between the
  // command and the output's name; a failed encoding ends the process.
  TrackFile(const std::string& prefix, const std::string& encode)
      : path_(std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + ".m4a")) {
    const std::string command = "ffmpeg -nostdin -v error -y " + encode + " '" + path_.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
  }
  // Held in a function's static: removed as the process ends.
  ~TrackFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TrackFile(const TrackFile&) = delete;
  TrackFile& operator=(const TrackFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tamri::bench
