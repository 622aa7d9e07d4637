// PulseAudio on a main loop of its own thread. Every output keeps its own connection; its
// playback stream may not move, so a sink that goes away fails the stream and the owner
// hears of it as a stream error.
#include "audio/pulse_host.h"

#include <poll.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/thread.h"

namespace tamri::audio {
namespace {

class Loop;

// Quitting: every wait for the server ends (end_pulse_waits). The loops of the open
// connections, to wake their waits.
struct LiveLoops {
  std::mutex mutex;
  std::set<Loop*> loops;
  std::atomic<bool> ended{false};
};
LiveLoops& live_loops() {
  // Never destroyed: a connection may still go while the program's statics do.
  static LiveLoops* const live = new LiveLoops();
  return *live;
}
bool quitting() { return live_loops().ended.load(); }
constexpr const char* kQuitting = "the program is quitting";

// What the stream asks the server to buffer ahead: short, so the frames counted as
// taken follow what is heard.
constexpr std::uint64_t kTargetLengthMs = 75;

// The client library's main loop, run on a thread of the program's own, locked as the
// library's threaded main loop is: the loop's thread holds the lock but while it polls,
// so callbacks run under it, and every other thread takes it to touch the loop's objects.
// (The library's own threaded loop cannot tell when the system refuses its thread: its
// start answers success, and every wait on it would then last for ever.)
class Loop {
 public:
  // The loop, running; the system's error when it refuses the thread.
  static expected<std::unique_ptr<Loop>, std::string> start() {
    std::unique_ptr<Loop> loop(new Loop());
    loop->mainloop_ = pa_mainloop_new();
    if (!loop->mainloop_) return unexpected(std::string("cannot create the PulseAudio main loop"));
    pa_mainloop_set_poll_func(loop->mainloop_, &Loop::poll_unlocked, loop.get());
    Loop* self = loop.get();
    auto thread = runtime::start_thread("pulse-loop", [self] { self->run(); });
    if (!thread) return unexpected("cannot start the PulseAudio main loop: " + thread.error().message());
    loop->thread_ = std::move(*thread);
    return loop;
  }

  ~Loop() {
    stop();
    if (mainloop_) pa_mainloop_free(mainloop_);
  }

  // Ends the loop's thread (from any other thread): no callback runs after this, and the
  // loop's objects may go without the lock.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      pa_mainloop_quit(mainloop_, 0);  // wakes its poll
    }
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  pa_mainloop_api* api() { return pa_mainloop_get_api(mainloop_); }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // Holding the lock (once): waits for signal(). May wake without one; callers look again.
  void wait() { signalled_.wait(mutex_); }
  void signal() { signalled_.notify_all(); }

 private:
  Loop() = default;

  void run() {
    std::lock_guard lock(mutex_);
    int result = 0;
    pa_mainloop_run(mainloop_, &result);
  }

  static int poll_unlocked(pollfd* fds, unsigned long count, int timeout, void* data) {
    auto* self = static_cast<Loop*>(data);
    self->mutex_.unlock();
    const int ready = ::poll(fds, count, timeout);
    self->mutex_.lock();
    return ready;
  }

  pa_mainloop* mainloop_ = nullptr;
  std::recursive_mutex mutex_;
  std::condition_variable_any signalled_;
  runtime::Thread thread_;
};

// One connection to the server on a loop of its own. Callbacks run on the loop's
// thread; everything else holds the loop's lock.
class Connection {
 public:
  // The connection, ready; the error's text, and whether it is that no server is there
  // to connect to.
  struct Failure {
    std::string text;
    bool no_server = false;
  };
  static expected<std::unique_ptr<Connection>, Failure> open() {
    std::unique_ptr<Connection> c(new Connection());
    auto loop = Loop::start();
    if (!loop) return unexpected(Failure{loop.error(), false});
    c->loop_ = std::move(*loop);
    {
      std::lock_guard live(live_loops().mutex);
      live_loops().loops.insert(c->loop_.get());
    }
    Lock lock(c->loop());
    c->context_ = pa_context_new(c->loop_->api(), "tamri-app");
    if (!c->context_) return unexpected(Failure{"cannot create the PulseAudio context", false});
    pa_context_set_state_callback(c->context_, &Connection::on_context_state, c.get());
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return unexpected(Failure{c->error_text(), true});
    for (;;) {
      const auto state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return unexpected(Failure{c->error_text(), true});
      if (quitting()) return unexpected(Failure{kQuitting, false});
      c->loop_->wait();
    }
    return c;
  }

  ~Connection() {
    if (loop_) {
      {
        std::lock_guard live(live_loops().mutex);
        live_loops().loops.erase(loop_.get());
      }
      // The loop's thread ends first: no callback runs while the context goes.
      loop_->stop();
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    loop_.reset();  // the main loop goes after the context that uses it
  }

  struct Lock {
    explicit Lock(Loop* loop) : loop(loop) { loop->lock(); }
    ~Lock() { loop->unlock(); }
    Loop* loop;
  };

  Loop* loop() const { return loop_.get(); }
  pa_context* context() const { return context_; }
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  // Waits (holding the lock) for an operation to finish; false when the program quits
  // first (the operation is cancelled: its callback does not run).
  bool wait(pa_operation* op) {
    bool done = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (quitting()) {
        pa_operation_cancel(op);
        done = false;
        break;
      }
      loop_->wait();
    }
    pa_operation_unref(op);
    return done;
  }

  // The default sink's description, with the lock held.
  expected<SinkDescription, std::string> default_sink() {
    struct Query {
      Connection* self;
      std::string default_name;
      std::optional<SinkDescription> sink;
      pa_sample_spec spec{};
    } q{this, {}, {}, {}};
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<Query*>(data);
          if (info && info->default_sink_name) q->default_name = info->default_sink_name;
          q->self->loop_->signal();
        },
        &q);
    if (!op) return unexpected(error_text());
    if (!wait(op)) return unexpected(std::string(kQuitting));
    if (q.default_name.empty()) return unexpected(std::string("no default output"));
    op = pa_context_get_sink_info_by_name(
        context_, q.default_name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (eol == 0 && info) {
            SinkDescription sink;
            sink.name = info->name ? info->name : "";
            void* state = nullptr;
            while (const char* key = pa_proplist_iterate(info->proplist, &state)) {
              const char* value = pa_proplist_gets(info->proplist, key);
              if (value) sink.properties[key] = value;
            }
            q->sink = std::move(sink);
            q->spec = info->sample_spec;
          }
          q->self->loop_->signal();
        },
        &q);
    if (!op) return unexpected(error_text());
    if (!wait(op)) return unexpected(std::string(kQuitting));
    if (!q.sink) return unexpected(std::string("no default output"));
    default_spec_ = q.spec;
    return std::move(*q.sink);
  }

  pa_sample_spec default_spec() const { return default_spec_; }

 private:
  Connection() = default;
  static void on_context_state(pa_context*, void* data) { static_cast<Connection*>(data)->loop_->signal(); }

  std::unique_ptr<Loop> loop_;
  pa_context* context_ = nullptr;
  pa_sample_spec default_spec_{};
};

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
    case SampleFormat::I32: return 4;
    default: return 2;
  }
}

class PulseStream final : public OutputStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, DataCallback data, ErrorCallback error,
              const StreamConfig& config)
      : connection_(std::move(connection)),
        data_(std::move(data)),
        error_(std::move(error)),
        sample_bytes_(sample_bytes(config.format)),
        frame_bytes_(sample_bytes_ * std::max<std::size_t>(config.channels, 1)) {}

  ~PulseStream() override {
    {
      Connection::Lock lock(connection_->loop());
      closing_ = true;
      if (stream_) {
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
    }
    connection_.reset();  // stops the loop thread: no callback runs after this
  }

  expected<void, std::string> connect(const std::string& sink, const StreamConfig& config) {
    pa_sample_spec spec{};
    spec.format = config.format == SampleFormat::F32   ? PA_SAMPLE_FLOAT32LE
                  : config.format == SampleFormat::I32 ? PA_SAMPLE_S32LE
                                                       : PA_SAMPLE_S16LE;
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    Connection::Lock lock(connection_->loop());
    stream_ = pa_stream_new(connection_->context(), "soundscape", &spec, nullptr);
    if (!stream_) return unexpected(connection_->error_text());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    pa_context_set_state_callback(connection_->context(), &PulseStream::on_context_state, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLengthMs * 1000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
      return unexpected(connection_->error_text());
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return unexpected(connection_->error_text());
      if (quitting()) return unexpected(std::string(kQuitting));
      connection_->loop()->wait();
    }
    ready_ = true;
    return {};
  }

  expected<void, std::string> play() override { return cork(false); }
  expected<void, std::string> pause() override { return cork(true); }

 private:
  expected<void, std::string> cork(bool corked) {
    Connection::Lock lock(connection_->loop());
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return unexpected(std::string("stream lost"));
    struct Done {
      PulseStream* self;
      int success = 0;
    } done{this};
    pa_operation* op = pa_stream_cork(
        stream_, corked ? 1 : 0,
        [](pa_stream*, int success, void* data) {
          auto* d = static_cast<Done*>(data);
          d->success = success;
          d->self->connection_->loop()->signal();
        },
        &done);
    if (!op) return unexpected(connection_->error_text());
    if (!connection_->wait(op)) return unexpected(std::string(kQuitting));
    if (!done.success) return unexpected(connection_->error_text());
    return {};
  }

  // The device callback: fills what the server asks for from the ring.
  static void on_write(pa_stream* stream, std::size_t nbytes, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const std::size_t frame = self->frame_bytes_;
    while (nbytes >= frame) {
      void* buffer = nullptr;
      std::size_t size = nbytes;
      if (pa_stream_begin_write(stream, &buffer, &size) < 0 || !buffer) return;
      size -= size % frame;
      if (size == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      self->data_(buffer, size / self->sample_bytes_);
      pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
      nbytes -= std::min(nbytes, size);
    }
  }

  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->connection_->loop()->signal();
    const auto state = pa_stream_get_state(stream);
    if (self->ready_ && !self->closing_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
      self->report(state == PA_STREAM_FAILED ? self->connection_->error_text() : std::string("stream terminated"));
  }

  static void on_context_state(pa_context* context, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->connection_->loop()->signal();
    if (self->ready_ && !self->closing_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
      self->report(self->connection_->error_text());
  }

  // One stream error per loss, however many ways the server tells it.
  void report(const std::string& text) {
    if (reported_.exchange(true)) return;
    error_(text);
  }

  std::unique_ptr<Connection> connection_;
  DataCallback data_;
  ErrorCallback error_;
  std::size_t sample_bytes_;
  std::size_t frame_bytes_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool closing_ = false;
  std::atomic<bool> reported_{false};
};

class PulseDevice final : public OutputDevice {
 public:
  PulseDevice(std::unique_ptr<Connection> connection, std::string sink, pa_sample_spec spec)
      : connection_(std::move(connection)), sink_(std::move(sink)), spec_(spec) {}

  expected<StreamConfig, std::string> default_output_config() override {
    StreamConfig config;
    config.channels = spec_.channels;
    config.sample_rate = spec_.rate;
    // Float and 32-bit sinks get their own width; anything else 16 bits, which the
    // server converts.
    switch (spec_.format) {
      case PA_SAMPLE_FLOAT32LE:
      case PA_SAMPLE_FLOAT32BE: config.format = SampleFormat::F32; break;
      case PA_SAMPLE_S32LE:
      case PA_SAMPLE_S32BE:
      case PA_SAMPLE_S24LE:
      case PA_SAMPLE_S24BE:
      case PA_SAMPLE_S24_32LE:
      case PA_SAMPLE_S24_32BE: config.format = SampleFormat::I32; break;
      default: config.format = SampleFormat::I16; break;
    }
    return config;
  }

  expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                           DataCallback data,
                                                                           ErrorCallback error) override {
    if (!connection_) return unexpected(std::string("device already in use"));
    auto stream = std::make_unique<PulseStream>(std::move(connection_), std::move(data), std::move(error), config);
    TAMRI_TRY(stream->connect(sink_, config));
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  std::unique_ptr<Connection> connection_;
  std::string sink_;
  pa_sample_spec spec_;
};

}  // namespace

expected<std::unique_ptr<OutputDevice>, std::string> PulseHost::default_output_device() {
  auto connection = Connection::open();
  // No server to connect to is no output device; a loop the system gives no thread is
  // said as it is.
  if (!connection)
    return unexpected(connection.error().no_server ? std::string("no output device") : connection.error().text);
  expected<SinkDescription, std::string> sink;
  {
    Connection::Lock lock((*connection)->loop());
    sink = (*connection)->default_sink();
  }
  if (!sink) return unexpected(std::string("no output device"));
  const auto spec = (*connection)->default_spec();
  return std::unique_ptr<OutputDevice>(std::make_unique<PulseDevice>(std::move(*connection), sink->name, spec));
}

expected<SinkDescription, std::string> describe_default_sink() {
  auto connection = Connection::open();
  if (!connection) return unexpected(connection.error().text);
  Connection::Lock lock((*connection)->loop());
  return (*connection)->default_sink();
}

void end_pulse_waits() {
  auto& live = live_loops();
  std::lock_guard lock(live.mutex);
  live.ended = true;
  // Under each loop's lock: a wait has either seen the end or is waiting for this signal.
  for (Loop* loop : live.loops) {
    loop->lock();
    loop->signal();
    loop->unlock();
  }
}

}  // namespace tamri::audio
