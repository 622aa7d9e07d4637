// The link writer task.
#include "session/writer.h"

#include "core/debug_text.h"
#include "runtime/timer.h"

namespace tamri::session {

// Takes frames from the channel one at a time and passes each to the link, turning a time-out into
// the same kind of failed outcome as a send error. It ends when the channel yields no message or
// after the first failure, which it reports with its generation.
boost::asio::awaitable<void> run_link_writer(std::chrono::nanoseconds write_timeout,
                                             std::shared_ptr<transport::HeadsetLink> link,
                                             runtime::Receiver<WriterMessage> input,
                                             runtime::Sender<WriteFailure> failures, std::uint64_t generation) {
  for (;;) {
    auto message = co_await input.recv();
    if (!message) co_return;
    auto sent = co_await runtime::timeout(write_timeout, link->send(message->frame));
    LeaseSendAnswer outcome = sent ? std::move(*sent)
                                   : LeaseSendAnswer(tamri::unexpected(transport::TransportError::send_failed(
                                         "write did not complete within " + duration_text(write_timeout))));
    // Answered on success and failure alike, before the task can end; the outcome is not moved
    // because it is read again below.
    if (message->done) message->done->send(outcome);
    if (!outcome) {
      failures.try_send(WriteFailure{transport::transport_error_text(outcome.error()), generation});
      co_return;
    }
  }
}

}  // namespace tamri::session
