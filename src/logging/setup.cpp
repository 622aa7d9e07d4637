// Log set-up: the writer thread, the sink, and the process-wide install.
#include "logging/setup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/daily_file.h"
#include "logging/fatal.h"
#include "logging/format.h"
#include "logging/library_route.h"
#include "logging/moved_aside.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"
#include "runtime/thread.h"

namespace tamri::logging {
namespace fs = std::filesystem;

namespace {

std::atomic<QueuedWriter*>& installed_writer() {
  static std::atomic<QueuedWriter*> writer{nullptr};
  return writer;
}

// The installed writer's own reference, held until the process ends.
std::atomic<const std::shared_ptr<QueuedWriter>*>& kept_writer() {
  static std::atomic<const std::shared_ptr<QueuedWriter>*> kept{nullptr};
  return kept;
}

std::atomic<std::int64_t>& exit_flush_ms() {
  static std::atomic<std::int64_t> ms{LogOptions{}.exit_flush_limit.count()};
  return ms;
}

constexpr std::string_view kLogTarget = kLoggingTarget;

// Colour on standard error unless NO_COLOR is set to a non-empty value.
bool colour_on(const platform::Environment& env) {
  auto no_color = env.get("NO_COLOR");
  return !(no_color && !no_color->empty());
}

// The signals that end the program from outside it, or on a limit it was given: the
// handler writes the signal and its sender into this pipe, and the thread at its other
// end writes the log, then ends the process by the signal. (The faults among the
// core-dumping signals are the crash reports'.)
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ};
int g_termination_pipe[2] = {-1, -1};
pid_t g_termination_pid = 0;

// One signal as the pipe carries it (written whole: far below the pipe's atomic size).
struct TerminationNote {
  std::int32_t signal;
  std::int32_t sender;  // the sending process, or 0 when the kernel sent it
};

// Async-signal-safe calls only.
void on_termination_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (::getpid() != g_termination_pid) {
    // A child between fork and exec shares the pipe: it must not end its parent, so it
    // takes the default action itself once this handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    ::raise(sig);
  } else {
    const bool sent = info && info->si_code <= 0;  // kill(), tgkill(), sigqueue()
    const TerminationNote note{sig, sent ? info->si_pid : 0};
    [[maybe_unused]] auto written = ::write(g_termination_pipe[1], &note, sizeof note);
  }
  errno = saved_errno;
}

// "SIGTERM (Terminated)"
std::string signal_name(int sig) {
  char text[96];
  return std::string(text, signal_text(sig, text, sizeof text));
}

// The command name of a running process, or "" when it cannot be read.
std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void end_on_termination_signals() {
  for (;;) {
    TerminationNote note{};
    const auto got = ::read(g_termination_pipe[0], &note, sizeof note);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof note)) return;
    const int sig = note.signal;
    // Who ended the program is worth knowing when it ends unexpectedly.
    if (note.sender > 0)
      TLOG_INFO("the program ends on a termination signal", field("signal", signal_name(sig)),
                field("sender", note.sender), field("sender_name", process_name(note.sender)));
    else
      TLOG_INFO("the program ends on a termination signal", field("signal", signal_name(sig)));
    flush_log_at_exit();
    // What the signal would have done without the program's handler.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);  // not reached: the signal has ended the process
  }
}

}  // namespace

Filter choose_filter(const platform::Environment& env) {
  if (auto text = env.get(kLogFilterVariable)) {
    if (auto parsed = Filter::parse(*text)) return std::move(*parsed);
  }
  return Filter::defaults();
}

QueuedWriter::QueuedWriter(std::unique_ptr<DailyFile> file, std::size_t capacity, const TextOut& notice)
    : file_(std::move(file)), capacity_(capacity) {
  auto thread = runtime::start_thread("tamri-log", [this] { run(); });
  if (thread) {
    thread_ = std::move(*thread);
    return;
  }
  direct_ = true;  // the file is still kept: each record is written as it comes
  if (notice)
    notice(fmt::format("log: no writer thread ({}); each record is written as it comes\n", thread.error().message()));
}

QueuedWriter::~QueuedWriter() { shutdown(); }

bool QueuedWriter::push(std::string record) {
  if (direct_) {
    // A record emitted by the thread that writes, while it writes (what went aside at a
    // day's turn): that thread holds the lock, and writes this one after its own.
    if (thread_tid_.load() == static_cast<pid_t>(::syscall(SYS_gettid))) {
      queue_.push_back(std::move(record));
      queued_.fetch_add(1);
      return true;
    }
    return write_now(record);
  }
  {
    std::lock_guard lock(mutex_);
    if (stop_ || queue_.size() + taken_ >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(record));
    queued_.fetch_add(1);
  }
  wake_.notify_one();
  return true;
}

bool QueuedWriter::write_now(const std::string& record) {
  std::lock_guard lock(mutex_);
  if (stop_) {
    ++dropped_;
    return false;
  }
  queued_.fetch_add(1);
  // The thread that writes is the writer for try_flush meanwhile.
  thread_tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  file_->write(record);
  written_.fetch_add(1);
  while (!queue_.empty()) {
    const std::string emitted = std::move(queue_.front());
    queue_.pop_front();
    file_->write(emitted);
    written_.fetch_add(1);
  }
  thread_tid_.store(0);
  return true;
}

void QueuedWriter::flush() {
  const auto target = queued_.load();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return written_.load() >= target || ended_; });
}

bool QueuedWriter::try_flush(std::chrono::milliseconds limit) {
  const auto target = queued_.load();
  // A writer that failed cannot wait for itself.
  if (thread_tid_.load() == static_cast<pid_t>(::syscall(SYS_gettid))) return written_.load() >= target;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (written_.load() < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void QueuedWriter::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && !thread_.is_current()) thread_.join();
}

std::size_t QueuedWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void QueuedWriter::run() {
  thread_tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      taken_ = 0;
      idle_.notify_all();
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) {  // stopped, and everything is written
        ended_ = true;
        idle_.notify_all();
        return;
      }
      batch.swap(queue_);
      taken_ = batch.size();  // still counts against the queue's bound until written
    }
    for (const auto& record : batch) {
      file_->write(record);
      written_.fetch_add(1);
    }
    batch.clear();
  }
}

void LogSink::write(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields) noexcept {
  if (!filter_.enabled(level, target)) return;
  try {
    auto now = clock_();
    std::span<const Field> span(fields.begin(), fields.size());
    std::string line;
    format_record(line, now, level, target, message, span, false);
    std::string shown;
    if (colour_)
      format_record(shown, now, level, target, message, span, true);
    else
      shown = line;
    if (writer_) writer_->push(std::move(line));  // the file first, then standard error
    stderr_out_(shown);
  } catch (...) {
    // Out of memory while formatting: the record is lost, the caller goes on.
  }
}

void MovedAsideRecord::add(const platform::MovedAside& moved) {
  {
    std::lock_guard lock(mutex_);
    if (!taken_) {
      moved_.push_back(moved);
      return;
    }
  }
  // A later day's turn: the log is there, and the record takes every record's road.
  warn_moved_aside(kLoggingTarget, moved);
}

std::vector<platform::MovedAside> MovedAsideRecord::take() {
  std::lock_guard lock(mutex_);
  taken_ = true;
  return std::move(moved_);
}

tamri::expected<std::shared_ptr<LogSink>, std::string> build_log_sink(const LogSetup& setup,
                                                                      const std::shared_ptr<MovedAsideRecord>& moved) {
  platform::OnMovedAside record;
  if (moved) record = [moved](const platform::MovedAside& m) { moved->add(m); };
  auto local = setup.folders.local_data();
  if (!local) return tamri::unexpected("no app log dir: " + local.error());
  auto folder = log_folder_in(*local);
  // The program's local folder and its logs are its owner's alone (the log names the
  // user's devices); a folder an earlier version left open to others is narrowed, and
  // one that is another user's, or a link that is not the user's own, is not used; such a
  // link within the program's local folder is moved aside (platform/set_aside.h).
  if (auto made = platform::open_private_folder_moving_aside(folder, *local, platform::Make::Yes,
                                                             moved_aside_notice(setup.stderr_out, record));
      !made)
    return tamri::unexpected("create " + folder.string() + ": " + made.error().message());
  DailyFileOptions file_options;
  file_options.max_files = setup.options.max_files;
  file_options.moved_aside = record;
  auto file = DailyFile::open(folder, file_options, setup.clock, setup.creation_time, setup.stderr_out, *local);
  if (!file) return tamri::unexpected("build log appender: " + file.error());
  auto writer = std::make_shared<QueuedWriter>(std::move(*file), setup.options.queue_capacity, setup.stderr_out);
  return std::make_shared<LogSink>(choose_filter(setup.env), std::move(writer), setup.clock, setup.stderr_out,
                                   colour_on(setup.env));
}

tamri::expected<void, std::string> init_logging(const LogSetup& setup) {
  const auto moved = std::make_shared<MovedAsideRecord>();
  auto sink = build_log_sink(setup, moved);
  if (!sink) {
    // The warnings that follow (no single instance, the page's storage for this run only)
    // must not go nowhere: without a file they go to standard error alone.
    if (install_sink(std::make_shared<LogSink>(choose_filter(setup.env), nullptr, setup.clock, setup.stderr_out,
                                               colour_on(setup.env))))
      route_library_logs();
    return tamri::unexpected(sink.error());
  }
  if (!install_sink(*sink)) {
    (*sink)->writer()->shutdown();
    return {};
  }
  // The writer thread lives until the process ends: this reference is never released,
  // so the thread is never joined on the way out; the exit handler below waits for what
  // was queued instead.
  kept_writer().store(new std::shared_ptr<QueuedWriter>((*sink)->writer()));
  exit_flush_ms().store(setup.options.exit_flush_limit.count());
  installed_writer().store((*sink)->writer().get());
  prepare_fatal_records((*sink)->writer()->file());
  route_library_logs();
  std::atexit([] { flush_log_at_exit(); });
  // What had to go aside for the log to open, in the log itself too.
  for (const auto& m : moved->take()) warn_moved_aside(kLoggingTarget, m);
  return {};
}

tamri::expected<void, std::string> init_logging(const platform::Folders& folders) {
  return init_logging(LogSetup{folders, platform::process_environment()});
}

void flush_installed_log(std::chrono::milliseconds limit) {
  if (auto* writer = installed_writer().load()) writer->try_flush(limit);
}

void flush_log_at_exit() { flush_installed_log(std::chrono::milliseconds(exit_flush_ms().load())); }

void install_termination_flush() {
  if (g_termination_pipe[0] >= 0) return;
  // What a termination signal then does, said where the user who started the program
  // sees it: the log may be what failed.
  auto unguarded = [](const std::string& why) {
    std::fprintf(stderr, "no record of a termination signal (%s): the signals end the program at once\n",
                 why.c_str());
  };
  if (::pipe2(g_termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    unguarded(std::string("pipe2: ") + std::strerror(errno));
    return;
  }
  // The thread waits for the signal; only the handler's end must never block.
  ::fcntl(g_termination_pipe[0], F_SETFL, ::fcntl(g_termination_pipe[0], F_GETFL) & ~O_NONBLOCK);
  auto thread = runtime::start_thread("tamri-term", end_on_termination_signals);
  if (!thread) {
    // No thread to wait for the log: the signals keep their default action.
    ::close(g_termination_pipe[0]);
    ::close(g_termination_pipe[1]);
    g_termination_pipe[0] = g_termination_pipe[1] = -1;
    unguarded("no thread to write it: " + thread.error().message());
    return;
  }
  thread->detach();
  g_termination_pid = ::getpid();
  for (int sig : kTerminationSignals) {
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) != 0) continue;
    // A signal that the process was started to ignore (nohup) stays ignored, and one
    // that a library already handles keeps its handler.
    if (previous.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_sigaction = on_termination_signal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

std::optional<fs::path> open_log_file() {
  if (const char* path = open_log_path()) return fs::path(path);
  return std::nullopt;
}

}  // namespace tamri::logging
