// The update collection between the driver and its blocking HID calls.
#include "dongle/upgrade/collection_slot.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/blocking.h"

namespace tamri::dongle::upgrade {

using dongle_hid::DfuDevice;
using dongle_hid::LinkError;
using dongle_hid::Report;

namespace {
const char* const kPanicked = "HID call panicked";

bool found_something(const ReadResult& r) { return !r || r->has_value(); }
}  // namespace

// One call in flight on the blocking pool, with the collection it holds. Its end is
// written under its own lock, which the driver's task reads.
struct CollectionSlot::Call {
  std::mutex lock;
  bool done = false;
  bool panicked = false;
  bool is_read = false;
  std::unique_ptr<DfuDevice> device;
  ReadResult result = std::optional<Report>{};

  bool ended() {
    std::lock_guard guard(lock);
    return done;
  }
};

CollectionSlot::CollectionSlot(runtime::Executor executor, runtime::Notify wake, Clock::duration read_slice,
                               Clock::duration read_pause)
    : executor_(std::move(executor)), wake_(std::move(wake)), read_slice_(read_slice), read_pause_(read_pause) {}

// A call still running keeps its collection until it ends.
CollectionSlot::~CollectionSlot() = default;

std::shared_ptr<CollectionSlot::Call> CollectionSlot::start_call(std::unique_ptr<DfuDevice> device, bool is_read,
                                                                 HidCall call) {
  auto job = std::make_shared<Call>();
  job->is_read = is_read;
  job->device = std::move(device);
  auto wake = wake_;
  const std::error_code refused = runtime::post_blocking(executor_, [job, wake, call = std::move(call)] {
    ReadResult result = std::optional<Report>{};
    bool panicked = false;
    try {
      result = call(job->device);
    } catch (...) {
      panicked = true;
      job->device.reset();
    }
    {
      std::lock_guard guard(job->lock);
      job->done = true;
      job->panicked = panicked;
      job->result = std::move(result);
    }
    wake.notify_one();
  });
  if (refused) {
    // No thread to make the call on: it fails as a call that could not reach the device,
    // which stays with the slot.
    std::lock_guard guard(job->lock);
    job->done = true;
    job->result = unexpected(LinkError::io("no thread for the HID call: " + refused.message()));
  }
  return job;
}

bool CollectionSlot::empty() const { return !idle_ && !lent_; }

boost::asio::awaitable<void> CollectionSlot::await_end(Call& call) {
  while (!call.ended()) {
    co_await wake_.wait();
  }
  // Whoever else waited on the wake-up checks its own source again.
  wake_.notify_one();
}

boost::asio::awaitable<std::unique_ptr<DfuDevice>> CollectionSlot::take() {
  if (!lent_) co_return std::move(idle_);
  auto call = lent_;
  co_await await_end(*call);
  lent_.reset();
  if (call->panicked) co_return nullptr;
  if (call->is_read && found_something(call->result)) kept_ = std::move(call->result);
  co_return std::move(call->device);
}

boost::asio::awaitable<ReadResult> CollectionSlot::run(std::unique_ptr<DfuDevice> device, HidCall call) {
  auto job = start_call(std::move(device), false, std::move(call));
  lent_ = job;
  co_await await_end(*job);
  lent_.reset();
  if (job->panicked) co_return unexpected(LinkError::io(kPanicked));
  idle_ = std::move(job->device);
  co_return std::move(job->result);
}

boost::asio::awaitable<void> CollectionSlot::close() {
  auto device = co_await take();
  device.reset();
  kept_.reset();
}

void CollectionSlot::drop_kept_report() { kept_.reset(); }

void CollectionSlot::start_read() {
  const auto slice = read_slice_;
  lent_ = start_call(std::move(idle_), true, [slice](std::unique_ptr<DfuDevice>& d) { return d->read_dfu_input(slice); });
}

ReadResult CollectionSlot::collect_read() {
  auto call = std::move(lent_);
  if (call->panicked) return unexpected(LinkError::io(kPanicked));
  idle_ = std::move(call->device);
  return std::move(call->result);
}

std::optional<ReadResult> CollectionSlot::poll_read() {
  if (kept_) return std::exchange(kept_, std::nullopt);
  if (lent_) {
    if (!lent_->ended()) return std::nullopt;
    auto read = collect_read();
    if (found_something(read)) return read;
    read_after_ = Clock::now() + read_pause_;
    return std::nullopt;
  }
  if (idle_ && Clock::now() >= read_after_) start_read();
  return std::nullopt;
}

std::optional<Clock::time_point> CollectionSlot::read_wake() const {
  if (!lent_ && idle_ && !kept_) return read_after_;
  return std::nullopt;
}

boost::asio::awaitable<ReadResult> CollectionSlot::read(Clock::time_point limit) {
  for (;;) {
    if (auto report = poll_read()) co_return std::move(*report);
    if (empty()) {
      // Nothing to read from: only the limit ends the wait.
      if (!co_await wake_.wait_until(limit)) co_return std::optional<Report>{};
      continue;
    }
    if (Clock::now() >= limit) co_return std::optional<Report>{};
    const auto wake_at = read_wake() ? std::min(limit, *read_wake()) : limit;
    (void)co_await wake_.wait_until(wake_at);
  }
}

}  // namespace tamri::dongle::upgrade
