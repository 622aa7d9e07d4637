// The program as the end-to-end tests drive it: the real shell with a router that
// answers a few commands from memory and can be told to emit an event. Never shipped.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib.h"
#include "runtime/runtime.h"
#include "shell/shell.h"

namespace {

class TestRouter final : public tamri::shell::CommandRouter {
 public:
  bool dispatch(const std::string& name, tamri::shell::Payload payload, tamri::shell::ReplyHandle reply) override {
    nlohmann::json args = payload.is_bytes() ? nlohmann::json() : nlohmann::json::parse(payload.json, nullptr, false);
    // The installer's language, as a test sets it: TAMRI_E2E_INSTALLER_LANGUAGE, else none.
    if (name == "installer_language") {
      const char* language = std::getenv("TAMRI_E2E_INSTALLER_LANGUAGE");
      return reply.resolve(language ? nlohmann::json(language).dump() : "null"), true;
    }
    if (name == "crash_logging_get") return reply.resolve(crash_logging_ ? "true" : "false"), true;
    if (name == "crash_logging_set") {
      auto enabled = args.is_object() ? args.find("enabled") : args.end();
      if (!args.is_object() || enabled == args.end() || !enabled->is_boolean())
        return reply.reject_text("invalid args `enabled` for command `crash_logging_set`"), true;
      crash_logging_ = enabled->get<bool>();
      return reply.resolve("null"), true;
    }
    // Test hook: {"event": name, "payload": value} is pushed to the page as an event.
    if (name == "e2e_emit") {
      auto event = args.is_object() ? args.find("event") : args.end();
      if (event == args.end() || !event->is_string()) return reply.reject_text("missing event"), true;
      auto data = args.find("payload");
      bool sent = tamri::shell::page_events().emit(event->get<std::string>(), data == args.end() ? "null" : data->dump()).has_value();
      return reply.resolve(sent ? "true" : "false"), true;
    }
    // Test hook: {"refuse": bool} makes the close guard refuse closing and exiting.
    if (name == "e2e_guard") {
      auto refuse = args.is_object() ? args.find("refuse") : args.end();
      if (refuse == args.end() || !refuse->is_boolean()) return reply.reject_text("missing refuse"), true;
      refusing = refuse->get<bool>();
      return reply.resolve("null"), true;
    }
    // Test hook: the bridge token, so that a test can craft messages as a page would.
    if (name == "e2e_token") return reply.resolve(nlohmann::json(std::string(tamri::shell::bridge_token())).dump()), true;
    // Test hook: {"ms": N, "text": T} answers T after N milliseconds, from a thread of
    // its own (a command that answers late, from off the window's thread).
    if (name == "e2e_later") {
      auto ms = args.is_object() ? args.find("ms") : args.end();
      if (ms == args.end() || !ms->is_number_unsigned()) return reply.reject_text("missing ms"), true;
      std::thread([reply, ms = ms->get<unsigned>(), text = args.value("text", std::string())] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        reply.resolve(nlohmann::json(text).dump());
      }).detach();
      return true;
    }
    // Test hook: answers with the byte count and the first byte of a raw body.
    if (name == "e2e_bytes") {
      if (!payload.is_bytes()) return reply.reject_text("not a raw body"), true;
      nlohmann::json result = {{"size", payload.bytes.size()}, {"first", payload.bytes.empty() ? -1 : payload.bytes[0]}};
      return reply.resolve(result.dump()), true;
    }
    // Every other name goes to the program's own command table.
    return fallback && fallback->dispatch(name, std::move(payload), std::move(reply));
  }

  tamri::shell::CommandRouter* fallback = nullptr;

 private:
  std::atomic<bool> crash_logging_{false};

 public:
  std::atomic<bool> refusing{false};
};

// Refuses as the program's guard does during an update: with the event to the page.
class TestGuard final : public tamri::shell::CloseGuard {
 public:
  explicit TestGuard(const std::atomic<bool>& refusing) : refusing_(refusing) {}
  bool refuse_close() override { return refuse(); }
  bool refuse_exit(std::optional<int> code) override { return !code && refuse(); }

 private:
  bool refuse() {
    if (!refusing_) return false;
    (void)tamri::shell::page_events().emit("upgrade://close-blocked", "null");
    return true;
  }
  const std::atomic<bool>& refusing_;
};

}  // namespace

int main(int argc, char** argv) {
  tamri::shell::prepare_engine();
  static TestRouter router;
  static TestGuard guard(router.refusing);
  // Task commands run on the calling thread here; the tests use synchronous ones.
  // Coroutine commands run on the runtime; the test program has no Bluetooth.
  static tamri::runtime::Runtime runtime;
  static auto application =
      tamri::build_application(tamri::shell::page_events(), [](std::function<void()> work) { work(); },
                               runtime.executor(), std::make_shared<tamri::commands::NoBluetooth>());
  router.fallback = application.router.get();
  tamri::shell::ShellOptions options;
  tamri::shell::read_switches(argc, argv, options);
  options.router = &router;
  options.guard = &guard;
  // Test hook: TAMRI_E2E_EARLY_EVENTS=N has a worker thread send N events while the window
  // is being set up, before its loop runs (as set-up tasks and devices do).
  options.setup = [](tamri::shell::Shell&) {
    const char* early = std::getenv("TAMRI_E2E_EARLY_EVENTS");
    const int count = early ? std::atoi(early) : 0;
    if (count <= 0) return;
    std::thread([count] {
      for (int i = 0; i < count; ++i) (void)tamri::shell::page_events().emit("e2e://early", std::to_string(i));
    }).detach();
  };
  const int code = tamri::shell::run(argc, argv, std::move(options));
  // Every task and work thread ends while the application is whole (the statics go in
  // reverse order).
  tamri::shut_down(runtime);
  return code;
}
