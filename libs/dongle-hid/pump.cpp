#include "dongle-hid/pump.h"

#include "runtime/blocking.h"
#include "runtime/thread.h"

#include <system_error>
#include <utility>

namespace tamri::dongle_hid {

namespace {

void link_pump_loop(HidLink link, runtime::Receiver<WriteRequest> requests, runtime::Sender<PumpItem> reports,
                    std::shared_ptr<std::atomic<bool>> stop, PumpOptions options) {
  while (!stop->load()) {
    // A queued write always goes before the next read.
    auto request = requests.try_recv();
    if (request) {
      auto written = link.write_link_report(request->bytes);
      (void)request->reply.send(written);
      if (!written) {
        (void)reports.try_send(tamri::unexpected(written.error()));
        return;
      }
      continue;
    }
    if (request.error() == runtime::TryRecvError::Closed) return;
    auto read = link.read_link_report(options.read_wait);
    if (!read) {
      (void)reports.try_send(tamri::unexpected(read.error()));
      return;
    }
    if (*read && !reports.try_send(std::move(**read))) return;
  }
}

}  // namespace

LinkPump::~LinkPump() {
  if (!thread.joinable()) return;
  stop->store(true);
  thread.join();
}

tamri::expected<LinkPump, std::error_code> spawn_link_pump(HidLink link, const std::string& name,
                                                           PumpOptions options) {
  auto [request_tx, request_rx] = runtime::unbounded_channel<WriteRequest>();
  auto [report_tx, report_rx] = runtime::unbounded_channel<PumpItem>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Refused, the work goes unrun with the link in it, which closes the link.
  auto thread = TAMRI_TRY(runtime::start_thread(
      "dongle-" + name, [link = std::move(link), requests = std::move(request_rx), reports = std::move(report_tx), stop,
                         options]() mutable {
        try {
          link_pump_loop(std::move(link), std::move(requests), std::move(reports), stop, options);
        } catch (...) {
          // A failing pump ends like one that lost its link: the channels close.
        }
      }));
  return LinkPump(std::move(request_tx), std::move(stop), std::move(thread), std::move(report_rx));
}

boost::asio::awaitable<tamri::expected<void, LinkError>> pump_write(const LinkPump& pump, Report bytes) {
  auto [reply_tx, reply_rx] = runtime::oneshot<tamri::expected<void, LinkError>>();
  if (!pump.requests.try_send(WriteRequest{std::move(bytes), std::move(reply_tx)}))
    co_return tamri::unexpected(LinkError::disconnected());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return tamri::unexpected(LinkError::disconnected());
  co_return std::move(*reply);
}

boost::asio::awaitable<void> stop_link_pump(LinkPump& pump) {
  pump.stop->store(true);
  if (!pump.thread.joinable()) co_return;
  // The worker owns the thread, so an abandoned wait still joins it; so does a join
  // that never runs because the blocking pool shut down first (the thread has been told
  // to stop, so that join is short).
  struct JoinedThread {
    runtime::Thread thread;
    explicit JoinedThread(runtime::Thread t) : thread(std::move(t)) {}
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread() {
      if (thread.joinable()) thread.join();
    }
  };
  auto owner = std::make_shared<JoinedThread>(std::move(pump.thread));
  auto join = [owner] { owner->thread.join(); };
  // With no worker to be had, the join is made here: the thread has been told to stop,
  // so it is short.
  auto join_here = [owner](std::error_code) {
    if (owner->thread.joinable()) owner->thread.join();
  };
  co_await runtime::run_blocking(std::move(join), std::move(join_here));
}

}  // namespace tamri::dongle_hid
