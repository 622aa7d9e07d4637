// The close and exit guard: when a request is refused, what is logged and emitted, and
// the busy probe that never waits.
#include <gtest/gtest.h>

#include "support/capture_sink.h"
#include "commands/close_guard.h"
#include "dongle/dongle_side.h"
#include "runtime/runtime.h"

namespace tamri::commands {
namespace {

using api::App;
using api::EventEmitter;
using dongle::DongleUpgradeGate;

// Keeps the events it is given in order, as name and payload. With `fail` set, each emission
// reports "no window", but the attempt has been recorded all the same.
class RecordingEmitter : public EventEmitter {
 public:
  std::vector<std::pair<std::string, std::string>> sent;
  bool fail = false;
  expected<void, std::string> emit(std::string_view event, std::string payload) override {
    // Recorded before the failure check, so that an emission that fails still counts in `sent`.
    sent.emplace_back(std::string(event), std::move(payload));
    if (fail) return unexpected(std::string("no window"));
    return {};
  }
};

// An update task record whose task runs until the runtime stops, or has ended.
commands::UpgradeTask upgrade_task(runtime::Runtime& rt, bool finished) {
  auto [tx, rx] = runtime::channel<gaia_runtime::DriverMessage>(commands::UpgradeTask::kInputCapacity);
  runtime::Notify abort;
  // The lambda takes the abort signal and the flag as parameters, not captures: a coroutine keeps
  // its parameters in its frame, while captures would end with the temporary lambda.
  auto join = rt.spawn([](runtime::Notify abort, bool finished) -> boost::asio::awaitable<void> {
    if (!finished) co_await abort.wait();
  }(abort, finished));
  // Joining makes "finished" certain before the guard looks. A running task is not joined here,
  // since it ends only on its abort or with the runtime and the join would block the test.
  if (finished) join.join_blocking();
  return commands::UpgradeTask{std::move(tx), abort, std::move(join)};
}

class FakeDongleGate : public DongleUpgradeGate {
 public:
  bool blocks = false;
  // Counts the questions put to the gate, so that a test can tell "answered no" from "not asked".
  int asked = 0;
  bool dongle_upgrade_blocks_close() override {
    ++asked;
    return blocks;
  }
};

enum class Task { None, Running, Finished };

struct Case {
  std::string name;
  bool lock_held;
  bool preparing;
  Task task;
  std::optional<bool> dongle_blocks;  // none: dongle service not registered yet
  bool refused;
};

TEST(CloseGuard, CaseTable) {
  const std::vector<Case> cases = {
      {"idle", false, false, Task::None, false, false},
      {"idle before set-up", false, false, Task::None, std::nullopt, false},
      {"lock held by any command", true, false, Task::None, false, true},
      {"preparing", false, true, Task::None, false, true},
      {"task running", false, false, Task::Running, false, true},
      {"finished task still held", false, false, Task::Finished, false, false},
      {"finished task, dongle upgrade", false, false, Task::Finished, true, true},
      {"dongle upgrade only", false, false, Task::None, true, true},
      {"preparing before set-up", false, true, Task::None, std::nullopt, true},
  };
  // Declared outside the loops so that it outlives the state and the running tasks each round
  // makes.
  runtime::Runtime rt;
  for (const auto& c : cases) {
    for (std::string_view what : {"window close", "quit"}) {
      tamri::test::ScopedCapture capture;
      auto emitter = std::make_shared<RecordingEmitter>();
      App app(emitter);
      auto state = std::make_shared<commands::AppState>();
      app.states().manage(state);
      auto gate = std::make_shared<FakeDongleGate>();
      // Without a value no gate is registered, and the guard has to manage with a lookup that
      // finds none: "idle before set-up" is let through, "preparing before set-up" is refused.
      if (c.dongle_blocks) {
        gate->blocks = *c.dongle_blocks;
        app.states().manage<DongleUpgradeGate>(gate);
      }
      {
        // The block ends the lock before the guard runs. Held any longer, it would make each case
        // look like "lock held by any command".
        auto fields = state->try_lock();
        ASSERT_TRUE(fields.has_value());
        (*fields)->preparing = c.preparing;
        if (c.task != Task::None) (*fields)->upgrade_task = upgrade_task(rt, c.task == Task::Finished);
      }
      // Taken on the thread that then calls the guard, so a guard that waited for the lock would
      // hang here.
      auto held = c.lock_held ? state->try_lock() : std::nullopt;

      EXPECT_EQ(refuse_during_upgrade(app, what), c.refused) << c.name;
      // The probe covers the headset side alone: for "dongle upgrade only" the guard refuses, yet
      // the probe answers false.
      EXPECT_EQ(headset_busy_probe(app), c.lock_held || c.preparing || c.task == Task::Running) << c.name;

      // The headset test decides first: a refusal there never asks the dongle service.
      if (c.lock_held || c.preparing || c.task == Task::Running) {
        EXPECT_EQ(gate->asked, 0) << c.name;
      }

      const auto records = capture.records();
      if (c.refused) {
        // One record after both calls: the guard's warning, with nothing added by the probe.
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].level, logging::Level::Warn);
        EXPECT_EQ(records[0].target, "tamri_app_lib");
        EXPECT_EQ(records[0].message, std::string(what) + " refused: a firmware upgrade is in progress");
        ASSERT_EQ(emitter->sent.size(), 1u);
        EXPECT_EQ(emitter->sent[0], (std::pair<std::string, std::string>{"upgrade://close-blocked", "null"}));
      } else {
        EXPECT_TRUE(records.empty()) << c.name;
        EXPECT_TRUE(emitter->sent.empty()) << c.name;
      }
      // The guard released what it tried.
      held.reset();
      // The test's own lock is given up first. If the lock still cannot be had, the guard or the
      // probe has kept it.
      EXPECT_TRUE(state->try_lock().has_value()) << c.name;
    }
  }
}

// A refusal is not remembered or merged with the one before: two attempts give two events and two
// warnings. The answer does not depend on the page hearing of it, as each emission here fails.
TEST(CloseGuard, EveryAttemptRefusesAgainAndAFailedEmissionStillRefuses) {
  tamri::test::ScopedCapture capture;
  auto emitter = std::make_shared<RecordingEmitter>();
  emitter->fail = true;
  App app(emitter);
  auto state = std::make_shared<commands::AppState>();
  app.states().manage(state);
  (*state->try_lock())->preparing = true;

  EXPECT_TRUE(refuse_during_upgrade(app, "window close"));
  EXPECT_TRUE(refuse_during_upgrade(app, "window close"));
  EXPECT_EQ(emitter->sent.size(), 2u);
  EXPECT_EQ(capture.records().size(), 2u);
}

// The probe on the bare state, without an app. A held lock counts as busy, and the same state
// counts as idle once the lock is released, since nothing else is set in it.
TEST(CloseGuard, ProbeNeverLogsOrWaits) {
  tamri::test::ScopedCapture capture;
  commands::AppState state;
  auto held = state.try_lock();
  EXPECT_TRUE(headset_busy_probe(state));
  held.reset();
  EXPECT_FALSE(headset_busy_probe(state));
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tamri::commands
