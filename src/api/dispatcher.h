// The command dispatcher: the page's calls by name, each answered exactly once. A
// command is one table entry: its name, whether it runs at once on the calling thread
// or as a task, its handler, and the parts it takes in order (managed states under
// their context keys, then JSON arguments by key and type, or the raw payload).
//
//   dispatcher.add("list_dongles", Runs::Sync, handler, State<DongleService>{"service"});
//   dispatcher.add("pair", Runs::Task, handler, State<AppState>{"state"}, Arg<std::string>{"device_id"});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/app.h"
#include "api/command_error.h"
#include "core/expected.h"
#include "json/json.h"
#include "json/read.h"
#include "runtime/task.h"

namespace tamri::api {

// What the page sent: one JSON value (normally an object of named arguments) or a raw
// byte body.
using RawBody = std::vector<std::uint8_t>;
using Payload = std::variant<json::Value, RawBody>;

// A failed call: the command's own CommandError (sent as its JSON object) or a plain
// text from dispatch or argument reading (sent as a JSON string).
using Failure = std::variant<CommandError, std::string>;
using CommandOutcome = expected<json::OrderedValue, Failure>;

enum class ReplyStatus : std::uint8_t { Ok, Err };

// The one reply of a call. Sending consumes it (the send functions are for rvalues
// only and leave it empty); it cannot be copied. A reply that is destroyed unsent
// answers the page with a failure text rather than leaving the call hanging.
class Reply {
 public:
  // `deliver` gets the status and the value as JSON text; a task command calls it from
  // the runtime's thread, so it must be safe to call from any thread.
  using Deliver = std::function<void(ReplyStatus, std::string json_text)>;

  explicit Reply(Deliver deliver) : deliver_(std::move(deliver)) {}
  Reply(Reply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void send(const CommandOutcome& outcome) &&;
  void ok(const json::OrderedValue& value) &&;
  void fail(const CommandError& error) &&;
  void fail_text(std::string_view text) &&;

  // False once sent or moved from.
  bool pending() const { return static_cast<bool>(deliver_); }

 private:
  void deliver(ReplyStatus status, std::string json_text);
  Deliver deliver_;
};

// One call as the shell hands it over.
struct Call {
  std::string command;
  Payload payload;
  Reply reply;
  // The JSON payload as the page wrote it (a repeated key kept), when the shell has it.
  std::string text = {};
  // Top-level members whose value repeats a key in one of its objects, by key, with the
  // reader's message: argument reading refuses them (see json_call).
  std::vector<std::pair<std::string, std::string>> refused = {};
};

// A call whose payload is the JSON text the page sent. A key given twice at the top
// keeps its last value, as argument reading sees it; a key given twice inside an
// argument's value refuses that argument ("duplicate field `k`"), at any depth. Text
// that is not JSON reads as null (no members).
Call json_call(std::string command, std::string text, Reply reply);

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
// "state not managed for field `{key}` on command `{command}`. You must call `.manage()` before using this command"
std::string state_not_managed_text(std::string_view key, std::string_view command);

// Everything a part may read while it takes its value.
struct CallView {
  std::string_view command;
  const Payload& payload;
  App& app;
  std::string_view text = {};  // Call::text
  const std::vector<std::pair<std::string, std::string>>* refused = nullptr;  // Call::refused
};

// The application handle under the context key "app"; always available.
struct AppContext {
  using Held = App*;
  static constexpr std::string_view key = "app";
  expected<Held, std::string> take(const CallView& call) const { return &call.app; }
  static App& pass(Held& held) { return *held; }
};

// A managed state under its context key ("state", "sessions", "dongles", "service", "store").
template <class T>
struct State {
  std::string_view key;
  using Held = std::shared_ptr<T>;
  expected<Held, std::string> take(const CallView& call) const {
    auto state = call.app.states().template get<T>();
    if (!state) return unexpected(state_not_managed_text(key, call.command));
    return state;
  }
  static T& pass(Held& held) { return *held; }
};

// A managed state as State<T> takes it, handed over as shared ownership: for work that
// holds it beyond the call (a blocking job goes on when its cancelled call has ended).
template <class T>
struct SharedState : State<T> {
  static std::shared_ptr<T> pass(typename State<T>::Held& held) { return held; }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string bytes_payload_message(std::string_view command, std::string_view key);
std::string missing_key_message(std::string_view command, std::string_view key);
// The reader's message when the call's argument `key` repeats a key inside it.
std::optional<std::string_view> refused_message(const CallView& call, std::string_view key);
}  // namespace detail

// A JSON argument read by key as T (json::Reader<T>). std::optional<T> arguments may be
// absent or null; json::Value takes any value for the command to check itself.
template <class T>
struct Arg {
  std::string_view key;
  using Held = T;
  expected<Held, std::string> take(const CallView& call) const {
    const auto* object = std::get_if<json::Value>(&call.payload);
    if (!object) return unexpected(invalid_args_text(key, call.command, detail::bytes_payload_message(call.command, key)));
    if (auto message = detail::refused_message(call, key))
      return unexpected(invalid_args_text(key, call.command, *message));
    const json::Value* member = json::find_member(*object, key);
    if constexpr (detail::IsOptional<T>::value) {
      if (!member || member->is_null()) return T{};
    } else {
      if (!member) return unexpected(invalid_args_text(key, call.command, detail::missing_key_message(call.command, key)));
    }
    auto value = json::Reader<T>::read(*member);
    if (!value) return unexpected(invalid_args_text(key, call.command, value.error().message));
    return std::move(*value);
  }
  static T pass(Held& held) { return std::move(held); }
};

// A JSON argument by key as the page wrote it: its JSON text with repeated keys kept,
// for a reader that refuses a member given twice. Absent and present as for Arg<T>;
// the last of a key given twice at the top, as Arg<T> reads it.
struct ArgText {
  std::string_view key;
  using Held = std::string;
  expected<Held, std::string> take(const CallView& call) const;
  static std::string pass(Held& held) { return std::move(held); }
};

// The payload itself, JSON or raw bytes; reads no key.
struct Body {
  using Held = const Payload*;
  expected<Held, std::string> take(const CallView& call) const { return &call.payload; }
  static const Payload& pass(Held& held) { return *held; }
};

enum class Runs : std::uint8_t { Sync, Task };

namespace detail {
inline CommandOutcome to_outcome(CommandOutcome&& outcome) { return std::move(outcome); }
inline CommandOutcome to_outcome(expected<json::OrderedValue, CommandError>&& result) {
  if (result) return std::move(*result);
  return unexpected(Failure(std::move(result).error()));
}
inline CommandOutcome to_outcome(expected<void, CommandError>&& result) {
  if (result) return json::OrderedValue(nullptr);
  return unexpected(Failure(std::move(result).error()));
}
inline CommandOutcome to_outcome(json::OrderedValue&& value) { return std::move(value); }
}  // namespace detail

// The outcome of a command refused with an error record.
inline CommandOutcome fail(CommandError error) { return unexpected(Failure(std::move(error))); }

// Runs a task detached on the asynchronous runtime; the integrator supplies it. Without
// one, task commands run on the calling thread.
using Spawn = std::function<void(std::function<void()>)>;

// The text a coroutine command's call is answered with when its task ends without a
// result: it threw, or it was cancelled.
std::string command_task_failed_text(std::string_view command, const runtime::JoinError& error);

class Dispatcher {
 public:
  // `executor`: where coroutine commands (add_async) run; without one they answer a
  // failure text.
  Dispatcher(std::shared_ptr<App> app, Spawn spawn, std::optional<runtime::Executor> executor = std::nullopt)
      : app_(std::move(app)), spawn_(std::move(spawn)), executor_(std::move(executor)) {}

  // Registers a command. The handler is called with one argument per part, in order:
  // App& for AppContext, T& for State<T>, T for Arg<T>, const Payload& for Body. It
  // returns expected<json::OrderedValue, CommandError>, expected<void, CommandError>
  // (null on success), CommandOutcome, or a plain json::OrderedValue. Register every
  // command before the first call; false (the first entry stays) for a taken name.
  template <class Handler, class... Parts>
  bool add(std::string name, Runs runs, Handler handler, Parts... parts) {
    auto invoke = [handler = std::move(handler), parts = std::make_tuple(std::move(parts)...)](
                      const CallView& call) -> CommandOutcome {
      return run_parts(handler, parts, call, std::index_sequence_for<Parts...>{});
    };
    return table_
        .try_emplace(std::move(name),
                     Entry{runs, std::make_shared<const std::function<CommandOutcome(const CallView&)>>(std::move(invoke)), nullptr})
        .second;
  }

  // Registers a task command whose handler is a coroutine: it is called like add's
  // handlers but returns boost::asio::awaitable of one of add's result types, and is
  // awaited on the runtime. The parts are taken before the handler starts. The call
  // gets exactly one reply, also when the handler throws or its task is cancelled.
  template <class Handler, class... Parts>
  bool add_async(std::string name, Handler handler, Parts... parts) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    auto invoke = [shared, parts = std::make_tuple(std::move(parts)...)](
                      std::shared_ptr<Call> call, std::shared_ptr<App> app) -> boost::asio::awaitable<CommandOutcome> {
      return run_parts_async(shared, parts, std::move(call), std::move(app), std::index_sequence_for<Parts...>{});
    };
    Entry entry{Runs::Task, nullptr,
                std::make_shared<const AsyncInvoke>(std::move(invoke))};
    return table_.try_emplace(std::move(name), std::move(entry)).second;
  }

  // True when the name is a command: the call has then been taken over (moved from) and
  // gets exactly one reply, before the return for a synchronous command, from its task
  // otherwise. False: the call is left untouched and the caller answers it (the shell
  // with "Command {} not found").
  bool dispatch(Call&& call);

  bool has(std::string_view name) const { return table_.find(name) != table_.end(); }
  std::optional<Runs> runs(std::string_view name) const;
  // In ascending order.
  std::vector<std::string> names() const;

 private:
  using AsyncInvoke =
      std::function<boost::asio::awaitable<CommandOutcome>(std::shared_ptr<Call>, std::shared_ptr<App>)>;
  struct Entry {
    Runs runs;
    // Shared so that a running task keeps its command alive whatever becomes of the table.
    std::shared_ptr<const std::function<CommandOutcome(const CallView&)>> invoke;
    std::shared_ptr<const AsyncInvoke> invoke_async;  // coroutine commands
  };

  // The parts' values, one per part, in order.
  template <class PartsTuple, class Index>
  struct HeldParts;
  template <class PartsTuple, std::size_t... I>
  struct HeldParts<PartsTuple, std::index_sequence<I...>> {
    using type = std::tuple<std::optional<typename std::tuple_element_t<I, PartsTuple>::Held>...>;
  };

  // Takes each part in order; the first failure is the call's answer.
  template <class PartsTuple, std::size_t... I>
  static expected<typename HeldParts<PartsTuple, std::index_sequence<I...>>::type, std::string> take_parts(
      const PartsTuple& parts, const CallView& call, std::index_sequence<I...>) {
    typename HeldParts<PartsTuple, std::index_sequence<I...>>::type held;
    std::string failure;
    const bool taken = ([&] {
      auto value = std::get<I>(parts).take(call);
      if (!value) {
        failure = std::move(value).error();
        return false;
      }
      std::get<I>(held).emplace(std::move(*value));
      return true;
    }() && ...);
    (void)call;  // unused by a command without parts
    if (!taken) return unexpected(std::move(failure));
    return held;
  }

  // Takes the parts, then awaits the handler. The parts' values live in this frame for
  // as long as the handler runs.
  template <class Handler, class PartsTuple, std::size_t... I>
  static boost::asio::awaitable<CommandOutcome> run_parts_async(std::shared_ptr<const Handler> handler,
                                                                PartsTuple parts, std::shared_ptr<Call> call,
                                                                std::shared_ptr<App> app, std::index_sequence<I...> index) {
    const CallView view{call->command, call->payload, *app, call->text, &call->refused};
    auto held = take_parts(parts, view, index);
    if (!held) co_return unexpected(Failure(std::move(held).error()));
    auto result = co_await (*handler)(std::tuple_element_t<I, PartsTuple>::pass(*std::get<I>(*held))...);
    co_return detail::to_outcome(std::move(result));
  }

  void dispatch_async(const std::shared_ptr<const AsyncInvoke>& invoke, Call&& call);

  // Takes the parts, then calls the handler.
  template <class Handler, class PartsTuple, std::size_t... I>
  static CommandOutcome run_parts(const Handler& handler, const PartsTuple& parts, const CallView& call,
                                  std::index_sequence<I...> index) {
    auto held = take_parts(parts, call, index);
    if (!held) return unexpected(Failure(std::move(held).error()));
    return detail::to_outcome(handler(std::tuple_element_t<I, PartsTuple>::pass(*std::get<I>(*held))...));
  }

  std::shared_ptr<App> app_;
  Spawn spawn_;
  std::optional<runtime::Executor> executor_;
  // Looked up by a view of the name, without making a string of it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> table_;
};

}  // namespace tamri::api
