// The program's log set-up: filter, daily file through a writer thread, and a copy of
// every passing record on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/expected.h"
#include "logging/daily_file.h"
#include "logging/filter.h"
#include "logging/log.h"
#include "platform/environment.h"
#include "platform/set_aside.h"
#include "platform/folders.h"
#include "runtime/thread.h"

namespace tamri::logging {

// The environment variable whose filter, when it parses, replaces the default one.
inline constexpr std::string_view kLogFilterVariable = "TAMRI_LOG";

struct LogOptions {
  std::size_t queue_capacity = 128'000;  // records waiting for the writer thread
  std::size_t max_files = 7;
  // How long the end of the process (exit, a termination signal, a restart) waits for the
  // writer to put the records queued so far on disk.
  std::chrono::milliseconds exit_flush_limit{5000};
};

struct LogSetup {
  const platform::Folders& folders;
  const platform::Environment& env;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  TextOut stderr_out = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
  CreationTime creation_time = file_creation_time;
  LogOptions options{};
};

// The filter that applies: the variable's when it is set and parses, else the default.
Filter choose_filter(const platform::Environment& env);

// Hands formatted records to one writer thread through a bounded queue; when the
// queue is full a record is dropped, so emitting threads never wait for the disk. When
// the system refuses the thread, each record is written by the thread that emits it (one
// that it emits while it writes, after the one it writes), and `notice` is told.
class QueuedWriter {
 public:
  QueuedWriter(std::unique_ptr<DailyFile> file, std::size_t capacity, const TextOut& notice = {});
  ~QueuedWriter();  // shutdown()
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  bool push(std::string record);
  // Waits until every record queued before the call has been written; records that
  // other threads queue meanwhile do not keep it waiting.
  void flush();
  // The same, giving up after `limit`; takes no lock and makes only async-signal-safe
  // calls (usable from a crash). On the writer thread itself it gives up at once.
  bool try_flush(std::chrono::milliseconds limit);
  // Stops the thread once it has written what was queued; later records are dropped.
  void shutdown();
  std::size_t dropped() const;
  // The file the thread writes to (for its published path: any thread).
  const DailyFile& file() const { return *file_; }

 private:
  void run();
  // Without a writer thread: writes `record` at once, under the lock.
  bool write_now(const std::string& record);

  std::unique_ptr<DailyFile> file_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t taken_ = 0;
  bool stop_ = false;
  bool ended_ = false;  // the thread has returned
  std::size_t dropped_ = 0;
  // Records accepted and records written since the start; the writer is idle when the
  // two are equal.
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> written_{0};
  // The writer thread's system id, once it runs; without one, the id of the thread
  // writing a record now.
  std::atomic<pid_t> thread_tid_{0};
  bool direct_ = false;  // no writer thread: records are written as they come
  runtime::Thread thread_;
};

// The filter, then each record to the file (through `writer`, when there is one) and to
// standard error.
class LogSink final : public Sink {
 public:
  LogSink(Filter filter, std::shared_ptr<QueuedWriter> writer, Clock clock, TextOut stderr_out, bool colour)
      : filter_(std::move(filter)),
        writer_(std::move(writer)),
        clock_(std::move(clock)),
        stderr_out_(std::move(stderr_out)),
        colour_(colour) {}

  bool enabled(Level level, std::string_view target) const noexcept override { return filter_.enabled(level, target); }
  void write(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) noexcept override;

  const std::shared_ptr<QueuedWriter>& writer() const { return writer_; }

 private:
  Filter filter_;
  std::shared_ptr<QueuedWriter> writer_;
  Clock clock_;
  TextOut stderr_out_;
  bool colour_;
};

// What was moved aside at the log's names while it opened; taken once (for the log's
// records of it, once it is installed), after which what a later day moves aside is
// logged as it comes: through the installed sink's filter, to the file, then standard
// error, as every record.
class MovedAsideRecord {
 public:
  void add(const platform::MovedAside& moved);
  std::vector<platform::MovedAside> take();

 private:
  std::mutex mutex_;
  bool taken_ = false;
  std::vector<platform::MovedAside> moved_;
};

// Resolves and creates the log folder, opens today's file and starts the writer
// thread, without installing anything. What is moved aside at the log's names is told on
// standard error and, when `moved` is given, to it. Errors are init_logging's texts.
tamri::expected<std::shared_ptr<LogSink>, std::string> build_log_sink(
    const LogSetup& setup, const std::shared_ptr<MovedAsideRecord>& moved = nullptr);

// Sets up logging once per process. Errors: "no app log dir: ...", "create <folder>:
// ...", "build log appender: ...". When a sink is already installed the new writer is
// shut down, no folder is recorded, and the call still succeeds. Once installed, a
// normal end of the process (exit, or a return from main) first waits up to the
// options' exit_flush_limit for the records queued so far to reach the file. When the
// file cannot be had, records still go to standard error (a sink without a file is
// installed, unless one exists), and no folder is recorded. What was moved aside at the
// log's names to open it is also logged, WARN "leftover moved aside", once the log is
// there.
tamri::expected<void, std::string> init_logging(const LogSetup& setup);
tamri::expected<void, std::string> init_logging(const platform::Folders& folders);

// Waits up to `limit` for the installed log writer to write what is queued; for a
// process about to end on a crash (async-signal-safe; see QueuedWriter::try_flush).
void flush_installed_log(std::chrono::milliseconds limit);
// The same with the limit of the installed set-up's exit_flush_limit: for an end of the
// process that runs no exit handlers (replacing the program by exec, a termination
// signal).
void flush_log_at_exit();

// The termination signals SIGTERM, SIGINT, SIGHUP and SIGQUIT, and SIGXCPU and SIGXFSZ
// of the limits the process was given (unless the process ignores one), still end the
// program as they would by default (the last three with a core dump where one is
// allowed), but only once a record naming the signal and its sender is logged and the
// log writer has written what was queued (flush_log_at_exit). The signal handler itself
// only wakes a thread of its own, which does the logging and the waiting. When the system
// refuses that thread, the signals keep their default action, and standard error says so.
// Call once.
void install_termination_flush();

// The log file that the installed writer has open now (today's, unless the next day's
// could not be opened), or none without a log file.
std::optional<std::filesystem::path> open_log_file();

// The log folder under a local data folder.
inline std::filesystem::path log_folder_in(const std::filesystem::path& local_data) { return local_data / "logs"; }

}  // namespace tamri::logging
