// Daily log files: naming, pruning and appending.
//
// spdlog's daily sink is not used: it names and rolls files by local time and keeps
// files by name, while the program's files follow UTC days and are pruned by
// creation time. The writer here is small enough to keep by hand.
#include "logging/daily_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fmt/format.h>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "core/expected.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"

namespace tamri::logging {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether `name` is as daily_file_name names a day's file: "<prefix>.YYYY-MM-DD.<suffix>".
bool daily_name(const DailyFileOptions& options, std::string_view name) {
  constexpr std::string_view kDate = ".0000-00-00.";
  if (name.size() != options.prefix.size() + kDate.size() + options.suffix.size() ||
      !name.starts_with(options.prefix) || !ends_with(name, options.suffix))
    return false;
  const std::string_view date = name.substr(options.prefix.size(), kDate.size());
  for (std::size_t i = 0; i < kDate.size(); ++i) {
    const bool digit = date[i] >= '0' && date[i] <= '9';
    if (kDate[i] == '0' ? !digit : date[i] != kDate[i]) return false;
  }
  return true;
}

// A path as the notices on standard error show it, escaped as the log's own records are:
// the name of a file in the folder may hold anything.
std::string shown(const fs::path& path) {
  std::string out;
  append_log_escaped(out, path.native());
  return out;
}

}  // namespace

platform::OnMovedAside moved_aside_notice(TextOut notice, platform::OnMovedAside also) {
  return [notice = std::move(notice), also = std::move(also)](const platform::MovedAside& moved) {
    notice(fmt::format("log: {} was refused ({}); moved it aside to {}\n", shown(moved.from),
                       moved.refusal.message(), shown(moved.to)));
    if (also) also(moved);
  };
}

std::optional<std::chrono::nanoseconds> file_creation_time(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0) return std::nullopt;
  const auto& ts = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
  if (!(st.stx_mask & (STATX_BTIME | STATX_MTIME))) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string daily_file_name(const DailyFileOptions& options, system_clock::time_point time) {
  std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", options.prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), options.suffix);
}

void prune_log_files(const platform::OpenedFolder& folder, const DailyFileOptions& options,
                     const CreationTime& creation_time, const TextOut& notice) {
  struct Candidate {
    std::chrono::nanoseconds created;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  // Listed through the open folder, as its files are removed.
  auto entries = folder.entries();
  if (!entries) {
    notice(fmt::format("log: cannot list {}: {}\n", shown(folder.path()), entries.error().message()));
    return;
  }
  for (const auto& entry : *entries) {
    if (!S_ISREG(entry.st.st_mode)) continue;  // a link is no log file of the program's
    const auto& name = entry.name;
    if (name.rfind(options.prefix, 0) != 0 || !ends_with(name, options.suffix)) continue;
    // A folder the user's link at the log folder's name leads to may hold others' files
    // and the user's own by any name: there only the user's own day's files are the log's.
    if (!folder.own() && (!folder.may_take(entry.st) || !daily_name(options, name))) continue;
    if (auto created = creation_time(folder / name)) candidates.push_back({*created, folder / name});
  }
  if (options.max_files == 0 || candidates.size() < options.max_files) return;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.created != b.created ? a.created < b.created : a.path < b.path;
  });
  auto excess = candidates.size() - (options.max_files - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    if (auto removed = folder.discard(candidates[i].path.filename().string());
        !removed && removed.error() != std::errc::no_such_file_or_directory)
      notice(fmt::format("log: cannot delete {}: {}\n", shown(candidates[i].path), removed.error().message()));
  }
}

tamri::expected<std::unique_ptr<DailyFile>, std::string> DailyFile::open(fs::path folder, DailyFileOptions options,
                                                                         Clock clock, CreationTime creation_time,
                                                                         TextOut notice, fs::path root) {
  if (root.empty()) root = folder;
  auto opened = platform::open_private_folder_moving_aside(folder, root, platform::Make::Yes,
                                                          moved_aside_notice(notice, options.moved_aside));
  if (!opened) return tamri::unexpected("failed to create log directory: " + opened.error().message());
  std::unique_ptr<DailyFile> file(new DailyFile(std::move(*opened), std::move(root), std::move(options),
                                                std::move(clock), std::move(creation_time), std::move(notice)));
  prune_log_files(file->folder_, file->options_, file->creation_time_, file->notice_);
  TAMRI_TRY(file->open_for(file->clock_()));
  return file;
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

tamri::expected<void, std::string> DailyFile::open_for(system_clock::time_point now) {
  const std::string name = daily_file_name(options_, now);
  // For the owner alone: the log names the user's devices, addresses and serial numbers.
  // Never a FIFO or a link that someone else put at the day's name: the writer must
  // neither wait on an open nor write into another's file. Such a thing is moved aside
  // and the day's file made in its place; the log's own record of it is the owner's of
  // `moved_aside` to write, through the filter as every record.
  const platform::OnMovedAside on_moved = moved_aside_notice(notice_, options_.moved_aside);
  auto fd = platform::open_or_create_moving_aside(folder_, name, O_WRONLY | O_APPEND, on_moved);
  if (!fd && fd.error() == std::errc::no_such_file_or_directory) {
    // The folder has vanished since start-up: make it again.
    auto made = platform::open_private_folder_moving_aside(folder_.path(), root_, platform::Make::Yes, on_moved);
    if (!made) return tamri::unexpected("failed to create log directory: " + made.error().message());
    folder_ = std::move(*made);
    fd = platform::open_or_create_moving_aside(folder_, name, O_WRONLY | O_APPEND, on_moved);
  }
  if (!fd) return tamri::unexpected("failed to create log file: " + fd.error().message());
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd->release();
  path_ = folder_ / name;
  if (opened_.empty() || opened_.back() != path_) {
    opened_.push_back(path_);
    published_.store(&opened_.back());
  }
  next_roll_ = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
  return {};
}

void DailyFile::write(std::string_view bytes) {
  auto now = clock_();
  if (now >= next_roll_) {
    prune_log_files(folder_, options_, creation_time_, notice_);
    if (auto opened = open_for(now); !opened) {
      // Each later record tries again, so the new day's file takes over as soon as it
      // can be opened.
      notice_(fmt::format("log: cannot open the next day's log file, staying on {}: {}\n", shown(path_),
                          opened.error()));
    }
  }
  append(bytes);
}

void DailyFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log write but the log itself
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tamri::logging
