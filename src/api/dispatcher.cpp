// Dispatching calls and sending their one reply.
#include "api/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

namespace tamri::api {

// The wrapper around each argument error. For key device_id of command pair, a missing argument
// reads "invalid args `device_id` for command `pair`: command pair missing required key
// device_id", the part after the colon coming from missing_key_message.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

namespace detail {
std::string bytes_payload_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}
std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
// The returned view points into the call's own refused list, so it must not outlive the call.
std::optional<std::string_view> refused_message(const CallView& call, std::string_view key) {
  // The list is an optional pointer in CallView; a view built without one refuses nothing.
  if (!call.refused) return std::nullopt;
  for (const auto& [name, message] : *call.refused)
    if (name == key) return message;
  return std::nullopt;
}
}  // namespace detail

Call json_call(std::string command, std::string text, Reply reply) {
  Call call{std::move(command), json::Value(), std::move(reply), {}};
  // Most calls carry no arguments: their empty object needs no parsing.
  if (text == "{}") {
    call.payload = json::Value::object();
  } else {
    // Parsing yields the value and the refused members together. A refused member fails only when
    // Arg::take asks for its key, so a repeat inside an argument the command does not read does no
    // harm.
    auto arguments = json::read_arguments(text);
    call.payload = std::move(arguments.value);
    call.refused = std::move(arguments.refused);
  }
  // The text is moved last because the parsing above still reads it. ArgText::take later needs it
  // in its original form.
  call.text = std::move(text);
  return call;
}

// Unlike Arg::take, this does not consult the refused list: a repeated key inside the value is
// left in the text for the command's own reader to judge.
expected<std::string, std::string> ArgText::take(const CallView& call) const {
  const auto* object = std::get_if<json::Value>(&call.payload);
  if (!object) return unexpected(invalid_args_text(key, call.command, detail::bytes_payload_message(call.command, key)));
  std::optional<std::string> found;
  if (!call.text.empty()) {
    // A payload that is not an object has no members.
    if (auto members = json::read_members(call.text)) {
      for (auto& member : *members)
        if (member.key == key) found = std::move(member.text);
    }
  } else if (const json::Value* member = json::find_member(*object, key)) {
    // Without the page's text the member is written back from the parsed payload, where the
    // repeated keys can no longer be seen.
    found = json::dump(*member);
  }
  if (!found) return unexpected(invalid_args_text(key, call.command, detail::missing_key_message(call.command, key)));
  return std::move(*found);
}

Reply::~Reply() {
  // Every call is answered: a reply dropped unsent (a task dropped by a stopping runtime)
  // still releases the page's call.
  if (deliver_) deliver(ReplyStatus::Err, json::dump(json::Value("the command ended without a reply")));
}

void Reply::deliver(ReplyStatus status, std::string json_text) {
  // The callback is taken out before it runs, so pending() is already false during the call, and
  // neither a second send nor the destructor can deliver again.
  auto deliver = std::exchange(deliver_, nullptr);
  if (deliver) deliver(status, std::move(json_text));
}

void Reply::send(const CommandOutcome& outcome) && {
  if (outcome) {
    std::move(*this).ok(*outcome);
    return;
  }
  // A CommandError goes out as a JSON object, a plain text as a JSON string; both carry the status
  // Err.
  if (const auto* error = std::get_if<CommandError>(&outcome.error()))
    std::move(*this).fail(*error);
  else
    std::move(*this).fail_text(std::get<std::string>(outcome.error()));
}

void Reply::ok(const json::OrderedValue& value) && { deliver(ReplyStatus::Ok, json::dump(value)); }

void Reply::fail(const CommandError& error) && { deliver(ReplyStatus::Err, json::dump(serialize_command_error(error))); }

void Reply::fail_text(std::string_view text) && { deliver(ReplyStatus::Err, json::dump(json::Value(std::string(text)))); }

std::string command_task_failed_text(std::string_view command, const runtime::JoinError& error) {
  if (error.cancelled()) return fmt::format("command {} was cancelled", command);
  return fmt::format("command {} failed: {}", command, error.detail);
}

void Dispatcher::dispatch_async(const std::shared_ptr<const AsyncInvoke>& invoke, Call&& call) {
  // Shared because two tasks use the call: the command's task reads its arguments from it, and the
  // waiting task sends its reply.
  auto moved = std::make_shared<Call>(std::move(call));
  if (!executor_) {
    std::move(moved->reply).fail_text(command_task_failed_text(moved->command, {runtime::JoinError::Kind::Died, "no runtime"}));
    return;
  }
  // The command runs as a task of its own; this one only waits for it and replies, so a
  // command that throws or is cancelled is still answered. Should this task itself be
  // dropped (the runtime stops), the reply answers as it goes.
  auto executor = *executor_;
  // The lambda captures nothing and takes everything as parameters: those live in the coroutine's
  // frame, whereas captures would die with the temporary lambda while the coroutine is still
  // suspended.
  runtime::spawn(executor, [](std::shared_ptr<Call> call, std::shared_ptr<App> app,
                              std::shared_ptr<const AsyncInvoke> invoke,
                              runtime::Executor executor) -> boost::asio::awaitable<void> {
    auto command = runtime::spawn(executor, (*invoke)(call, std::move(app)));
    // The join gives either the command's outcome, which may itself be a failure, or a JoinError
    // when the task ended without one.
    auto outcome = co_await command.join();
    if (outcome)
      std::move(call->reply).send(*outcome);
    else
      std::move(call->reply).fail_text(command_task_failed_text(call->command, outcome.error()));
  }(moved, app_, invoke, executor));
}

bool Dispatcher::dispatch(Call&& call) {
  auto it = table_.find(call.command);
  // Returning before anything is moved is what leaves an unknown call intact for the caller to
  // answer.
  if (it == table_.end()) return false;
  const Entry& entry = it->second;
  if (entry.invoke_async) {
    dispatch_async(entry.invoke_async, std::move(call));
    return true;
  }

  if (entry.runs == Runs::Sync) {
    // The call is moved into a local first, since the view below refers to its fields and they
    // must stay in place until the handler returns.
    Call taken = std::move(call);
    const CallView view{taken.command, taken.payload, *app_, taken.text, &taken.refused};
    std::move(taken.reply).send((*entry.invoke)(view));
    return true;
  }

  // The whole call moves into the task; the task owns the reply from here on.
  auto moved = std::make_shared<Call>(std::move(call));
  // The captures are shared owners of the app and the command, so the task does not reach back
  // into the dispatcher.
  auto task = [moved, app = app_, invoke = entry.invoke] {
    // The view is built inside the task so that it refers to the moved call and not to the
    // caller's.
    const CallView view{moved->command, moved->payload, *app, moved->text, &moved->refused};
    std::move(moved->reply).send((*invoke)(view));
  };
  // Without a spawner the task runs right here, and the reply is sent before dispatch returns.
  if (spawn_)
    spawn_(std::move(task));
  else
    task();
  return true;
}

std::optional<Runs> Dispatcher::runs(std::string_view name) const {
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second.runs;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : table_) out.push_back(name);
  // The table is unordered, so the ascending order comes from this sort alone.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tamri::api
