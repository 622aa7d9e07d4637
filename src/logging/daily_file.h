// The daily log file: one file per UTC day, "<prefix>.<YYYY-MM-DD>.<suffix>", old ones
// pruned by creation time. Used only from the log writer thread after it is opened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"

namespace tamri::logging {

// The target of the logging's own records.
inline constexpr std::string_view kLoggingTarget = "tamri_app_lib::logging";

using Clock = std::function<std::chrono::system_clock::time_point()>;
// When a file was created, or nothing when that cannot be read.
using CreationTime = std::function<std::optional<std::chrono::nanoseconds>(const std::filesystem::path&)>;
// Where the writer's own notices go (standard error in the program).
using TextOut = std::function<void(std::string_view)>;

// Creation time from statx's birth time where the file system records it, else the
// last modification time (the nearest thing Linux always keeps).
std::optional<std::chrono::nanoseconds> file_creation_time(const std::filesystem::path& path);

// Tells `notice` of what was refused at one of the log's names and moved aside (a link
// another user left at the day's name while the folder was open to others, a FIFO): left
// there, it would keep the log off for the whole run. `also`, when given, is told too.
platform::OnMovedAside moved_aside_notice(TextOut notice, platform::OnMovedAside also = {});

struct DailyFileOptions {
  std::string prefix = "tamri-app";
  std::string suffix = "log";
  std::size_t max_files = 7;
  // Told of what is moved aside at the log's names, besides the notice (for the log's
  // own record of it, once the log is there). At a day's turn it is told on the thread
  // that writes, while it writes.
  platform::OnMovedAside moved_aside;
};

// "tamri-app.2026-12-12.log" for the UTC day of `time`.
std::string daily_file_name(const DailyFileOptions& options, std::chrono::system_clock::time_point time);

// Deletes the oldest matching files until max_files - 1 are left (the file opened next
// makes max_files). Only regular files are candidates, and each goes through the open
// folder; in a folder the user's link leads to (not the program's own), only the user's
// own files named as the days' files are. Failures are reported to `notice`.
void prune_log_files(const platform::OpenedFolder& folder, const DailyFileOptions& options,
                     const CreationTime& creation_time, const TextOut& notice);

class DailyFile {
 public:
  // Prunes, then opens today's file for appending (platform::OpenedFolder::open_or_create:
  // through no link but the user's own, never a FIFO or another user's file). The folders
  // from `root` (the folder itself when empty) down to `folder` are the program's own
  // (platform::open_private_folder); they are made again when they have vanished. What
  // is refused at a name in them (at the day's name, at a folder's below `root`) is moved
  // aside (platform/set_aside.h), told to `notice`, and the file or folder made in its
  // place; this holds for each later day's file too. Errors: "failed to create log
  // directory: ..." or "failed to create log file: ...".
  static tamri::expected<std::unique_ptr<DailyFile>, std::string> open(std::filesystem::path folder,
                                                                        DailyFileOptions options, Clock clock,
                                                                        CreationTime creation_time, TextOut notice,
                                                                        std::filesystem::path root = {});
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Appends the bytes, first moving to the next day's file when the clock has reached
  // the start of the UTC day after the open file's date (what is moved aside for it told
  // as at the start: the notice, and the options' moved_aside).
  void write(std::string_view bytes);
  // The same path for any thread, a signal handler's included (one atomic load), for
  // those that write or read the log beside the writer: the records of an abnormal end
  // and the crash report's log tail belong to the file the log is written to, not to
  // whatever other "*.log" name sorts last. Valid while this DailyFile lives.
  const std::filesystem::path* published_path() const noexcept { return published_.load(); }
  // Where the program's own folders begin in that path (platform::own_part_offset), for
  // those roads to narrow them as the writer's do.
  std::size_t own_part() const noexcept { return own_part_; }

 private:
  DailyFile(platform::OpenedFolder folder, std::filesystem::path root, DailyFileOptions options, Clock clock,
            CreationTime creation_time, TextOut notice)
      : folder_(std::move(folder)),
        root_(std::move(root)),
        options_(std::move(options)),
        clock_(std::move(clock)),
        creation_time_(std::move(creation_time)),
        notice_(std::move(notice)),
        // The same in every day's path: the folder's path is the start of each.
        own_part_(platform::own_part_offset(folder_.path() / "x", root_)) {}
  tamri::expected<void, std::string> open_for(std::chrono::system_clock::time_point now);
  // Writes the bytes to the open file.
  void append(std::string_view bytes);

  platform::OpenedFolder folder_;
  std::filesystem::path root_;
  DailyFileOptions options_;
  Clock clock_;
  CreationTime creation_time_;
  TextOut notice_;
  const std::size_t own_part_;
  int fd_ = -1;
  std::filesystem::path path_;
  // Every path opened so far, so that a published one stays valid (one a day).
  std::deque<std::filesystem::path> opened_;
  std::atomic<const std::filesystem::path*> published_{nullptr};
  std::chrono::system_clock::time_point next_roll_{};
};

}  // namespace tamri::logging
