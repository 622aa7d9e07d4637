// The shell's three seams toward the rest of the program: the router that takes the
// page's own commands, the emitter that pushes named events to the page, and the
// guard that may refuse closing the window or exiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"

namespace tamri::shell {

// The arguments of one call: normally the JSON text of one value (an object of named
// arguments), or raw bytes when the page sent a byte body (a firmware file).
struct Payload {
  enum class Kind : std::uint8_t { Json, Bytes };
  Kind kind = Kind::Json;
  std::string json = "{}";
  std::vector<std::uint8_t> bytes;

  static Payload from_json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  static Payload from_bytes(std::vector<std::uint8_t> data) { return {Kind::Bytes, {}, std::move(data)}; }
  bool is_bytes() const { return kind == Kind::Bytes; }
};

// Sends the one reply of one call. Copies share the call; the first reply wins and
// later ones are dropped (they return false). Callable from any thread: the shell
// carries the reply to its own thread. When the last copy goes without a reply, the
// page gets a failure naming the command, so no call is left waiting for ever.
class ReplyHandle {
 public:
  // command: the call's command name; ok, json: the success value as JSON text (ok) or
  // the failure value as JSON text.
  using Sink = std::function<void(const std::string& command, bool ok, std::string json)>;

  ReplyHandle(std::string command, Sink sink);

  // Success: the command's result as JSON text ("null" for none).
  bool resolve(std::string json_text) const;
  // Failure: a JSON value, e.g. a serialized CommandError object.
  bool reject(std::string json_value) const;
  // Failure as plain text; the page receives it as a JSON string.
  bool reject_text(std::string_view text) const;

  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Takes the program's own commands (every name that does not begin with "plugin:").
class CommandRouter {
 public:
  virtual ~CommandRouter() = default;
  // Called on the GTK main thread. Returns false when the name is none of the
  // program's commands, without replying: the shell then answers "Command {} not found".
  // Returns true when it has taken the call; exactly one reply follows, now or from
  // any other thread later.
  virtual bool dispatch(const std::string& name, Payload payload, ReplyHandle reply) = 0;
};

// Pushes named events to the page's listeners (the program's one event interface).
// Thread-safe; delivery is asynchronous. A payload that is not JSON, or no page yet, is
// an error.
using EventEmitter = ::tamri::EventSink;

// Decides whether the window may close and the program may exit. Called on the GTK
// main thread; must not block.
class CloseGuard {
 public:
  virtual ~CloseGuard() = default;
  // The window "main" asks to close. True refuses: the window stays.
  virtual bool refuse_close() = 0;
  // The application asks to exit; `code` is set when the program itself asked for an
  // exit with a code (a restart), which is never to be refused. True refuses: the
  // event loop goes on.
  virtual bool refuse_exit(std::optional<int> code) = 0;
};

}  // namespace tamri::shell
