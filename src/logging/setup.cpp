// Log set-up: the writer thread, the sink, and the process-wide install.
#include "logging/setup.h"

#include <pthread.h>

#include <atomic>
#include <vector>

#include "logging/format.h"

namespace tamri::logging {
namespace fs = std::filesystem;

namespace {

std::atomic<const fs::path*>& recorded_folder() {
  static std::atomic<const fs::path*> folder{nullptr};
  return folder;
}

std::atomic<QueuedWriter*>& installed_writer() {
  static std::atomic<QueuedWriter*> writer{nullptr};
  return writer;
}

}  // namespace

Filter choose_filter(const platform::Environment& env) {
  if (auto text = env.get(kLogFilterVariable)) {
    if (auto parsed = Filter::parse(*text)) return std::move(*parsed);
  }
  return Filter::defaults();
}

QueuedWriter::QueuedWriter(std::unique_ptr<DailyFile> file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

QueuedWriter::~QueuedWriter() { shutdown(); }

bool QueuedWriter::push(std::string record) {
  {
    std::lock_guard lock(mutex_);
    if (stop_ || queue_.size() + taken_ >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(record));
  }
  wake_.notify_one();
  return true;
}

void QueuedWriter::flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return stop_ || (queue_.empty() && !busy_); });
}

bool QueuedWriter::try_flush(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::unique_lock lock(mutex_, std::try_to_lock);
      if (lock.owns_lock() && (stop_ || (queue_.empty() && !busy_))) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void QueuedWriter::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  idle_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t QueuedWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void QueuedWriter::run() {
  pthread_setname_np(pthread_self(), "tamri-log");
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      taken_ = 0;
      if (queue_.empty()) idle_.notify_all();
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      batch.swap(queue_);
      taken_ = batch.size();  // still counts against the queue's bound until written
      busy_ = true;
    }
    for (const auto& record : batch) file_->write(record);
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
    writer_->push(std::move(line));  // the file first, then standard error
    stderr_out_(shown);
  } catch (...) {
    // Out of memory while formatting: the record is lost, the caller goes on.
  }
}

tamri::expected<std::shared_ptr<LogSink>, std::string> build_log_sink(const LogSetup& setup) {
  auto local = setup.folders.local_data();
  if (!local) return tamri::unexpected("no app log dir: " + local.error());
  auto folder = log_folder_in(*local);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tamri::unexpected("create " + folder.string() + ": " + ec.message());
  DailyFileOptions file_options;
  file_options.max_files = setup.options.max_files;
  auto file = DailyFile::open(folder, file_options, setup.clock, setup.creation_time, setup.stderr_out);
  if (!file) return tamri::unexpected("build log appender: " + file.error());
  auto writer = std::make_shared<QueuedWriter>(std::move(*file), setup.options.queue_capacity);
  auto no_color = setup.env.get("NO_COLOR");
  bool colour = !(no_color && !no_color->empty());
  return std::make_shared<LogSink>(choose_filter(setup.env), std::move(writer), folder, setup.clock,
                                   setup.stderr_out, colour);
}

tamri::expected<void, std::string> init_logging(const LogSetup& setup) {
  auto sink = build_log_sink(setup);
  if (!sink) return tamri::unexpected(sink.error());
  if (!install_sink(*sink)) {
    (*sink)->writer()->shutdown();
    return {};
  }
  // The writer thread lives until the process ends: this reference is never released,
  // so the thread is never joined on the way out.
  new std::shared_ptr<QueuedWriter>((*sink)->writer());
  installed_writer().store((*sink)->writer().get());
  recorded_folder().store(new fs::path((*sink)->folder()));
  return {};
}

tamri::expected<void, std::string> init_logging(const platform::Folders& folders) {
  return init_logging(LogSetup{folders, platform::process_environment()});
}

void flush_installed_log(std::chrono::milliseconds limit) {
  if (auto* writer = installed_writer().load()) writer->try_flush(limit);
}

std::optional<fs::path> recorded_log_folder() {
  if (const auto* folder = recorded_folder().load()) return *folder;
  return std::nullopt;
}

}  // namespace tamri::logging
