// The program's own share of one call from the page: reading the message the bridge
// script posted, routing it to the command table, running a command that only answers,
// and making the reply text the page reads. Everything of a call but the engine's
// messaging (bench/bridge_round_trip.py measures the whole round trip against the engine).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/dispatcher.h"
#include "lib.h"
#include "shell/bridge.h"

namespace {

using namespace tamri;

class NoEvents final : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

class NoPlugins final : public shell::PluginCommands {
 public:
  bool run(std::string_view, std::string_view, const shell::Payload&, std::optional<std::uint64_t>,
           const shell::ReplyHandle&) override {
    return false;
  }
};

const std::string kToken(32, 'a');

std::string message(std::string_view args) {
  return R"({"cmd":"installer_language","token":")" + kToken + R"(","args":)" + std::string(args) + "}";
}

void BM_ReadMessage(benchmark::State& state) {
  const std::string text = message(R"({"context":{"screen":"discovery","recent":["language","eula"]}})");
  for (auto _ : state) {
    auto call = shell::parse_bridge_message(text);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_ReadMessage);

// One whole call as the window's message handler makes it, up to the reply text.
void BM_WholeCall(benchmark::State& state) {
  auto app = std::make_shared<api::App>(std::make_shared<NoEvents>());
  api::Dispatcher dispatcher(app, [](std::function<void()> task) { task(); });
  dispatcher.add("installer_language", api::Runs::Sync, []() -> json::OrderedValue { return nullptr; });
  DispatcherRouter router(dispatcher);
  NoPlugins plugins;
  shell::Bridge bridge(shell::PermissionTable::resolved(), &router, plugins);
  const std::string text = message("{}");
  std::size_t replied = 0;
  for (auto _ : state) {
    auto call = shell::parse_bridge_message(text);
    if (!call) {
      state.SkipWithError("the message was refused");
      break;
    }
    shell::ReplyHandle reply(call->name, [&replied](const std::string& name, bool ok, std::string json) {
      replied += shell::reply_text(name, ok, std::move(json)).size();
    });
    bridge.call(call->token == kToken ? "app://localhost/" : "", "main", std::move(*call), std::move(reply));
  }
  benchmark::DoNotOptimize(replied);
}
BENCHMARK(BM_WholeCall);

}  // namespace
