// One reply per call, whichever copy of the handle sends it and on whatever thread.
#include <atomic>
#include <utility>

#include "shell/json_text.h"
#include "shell/router.h"

namespace tamri::shell {

// Keeps one State behind all copies of a ReplyHandle, so its sent flag lets a single reply through
// to the sink.
struct ReplyHandle::State {
  std::string command;
  Sink sink;
  std::atomic<bool> sent{false};

  bool send(bool ok, std::string json) {
    // Setting the flag and reading its old value is one atomic step, so of two threads replying
    // together only one goes on.
    if (sent.exchange(true)) return false;
    sink(command, ok, std::move(json));
    return true;
  }
  // Runs when the last copy goes; command and sink are still alive in this body.
  ~State() {
    if (!sent.load())
      send(false, quote_json("command " + command + " ended without a reply"));
  }
};

ReplyHandle::ReplyHandle(std::string command, Sink sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool ReplyHandle::resolve(std::string json_text) const { return state_->send(true, std::move(json_text)); }
bool ReplyHandle::reject(std::string json_value) const { return state_->send(false, std::move(json_value)); }
bool ReplyHandle::reject_text(std::string_view text) const {
  return state_->send(false, quote_json(text));
}
bool ReplyHandle::replied() const { return state_->sent.load(); }

}  // namespace tamri::shell
