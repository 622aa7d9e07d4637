// The close and exit guard: when a request is refused, what is logged and emitted, and
// the busy probe that never waits.
#include <gtest/gtest.h>

#include "support/capture_sink.h"
#include "api/close_guard.h"

namespace tamri::api {
namespace {

// Keeps each event with its payload already dumped to JSON text, so a test can compare both as
// plain strings.
class RecordingEmitter : public EventEmitter {
 public:
  std::vector<std::pair<std::string, std::string>> sent;
  bool fail = false;
  expected<void, std::string> emit(std::string_view event, const json::OrderedValue& payload) override {
    // Recorded before the failure check, so an emission that fails still counts as an attempt; the
    // repeat test below counts two this way.
    sent.emplace_back(std::string(event), json::dump(payload));
    if (fail) return unexpected(std::string("no window"));
    return {};
  }
};

// Answers with one fixed state, since the guard is judged here only by whether a held task has
// finished.
class FakeTask : public commands::UpgradeTask {
 public:
  explicit FakeTask(bool finished) : finished_(finished) {}
  bool is_finished() const noexcept override { return finished_; }

 private:
  bool finished_;
};

// Counts how often it is asked, which lets the table prove that a busy headset settles the answer
// without it.
class FakeDongleGate : public DongleUpgradeGate {
 public:
  bool blocks = false;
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

// Runs each row twice, once per wording, with a new capture, app and state each time, so that the
// checks for exactly one record and one event are not upset by an earlier pass.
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
  for (const auto& c : cases) {
    for (std::string_view what : {"window close", "quit"}) {
      test::ScopedCapture capture;
      auto emitter = std::make_shared<RecordingEmitter>();
      App app(emitter);
      auto state = std::make_shared<commands::AppState>();
      app.states().manage(state);
      auto gate = std::make_shared<FakeDongleGate>();
      // With no value the gate stays unregistered and the headset state alone decides: "idle
      // before set-up" passes, while "preparing before set-up" is still refused.
      if (c.dongle_blocks) {
        gate->blocks = *c.dongle_blocks;
        app.states().manage<DongleUpgradeGate>(gate);
      }
      {
        // The inner block releases this lock before the guard runs. Kept any longer, it would make
        // each row look like "lock held by any command".
        auto fields = state->try_lock();
        ASSERT_TRUE(fields.has_value());
        (*fields)->upgrade_preparing = c.preparing;
        if (c.task != Task::None) (*fields)->upgrade_task = std::make_shared<FakeTask>(c.task == Task::Finished);
      }
      // Held across both calls below to stand for a command that is using the state; the other
      // rows hold nothing.
      auto held = c.lock_held ? state->try_lock() : std::nullopt;

      EXPECT_EQ(refuse_during_upgrade(app, what), c.refused) << c.name;
      // The probe covers the headset only, so "dongle upgrade only" is refused by the guard yet
      // not busy here.
      EXPECT_EQ(headset_busy_probe(app), c.lock_held || c.preparing || c.task == Task::Running) << c.name;

      // The headset test decides first: a refusal there never asks the dongle service.
      if (c.lock_held || c.preparing || c.task == Task::Running) {
        EXPECT_EQ(gate->asked, 0) << c.name;
      }

      const auto records = capture.records();
      // A refusal leaves one warning and one event whose payload is JSON null; a permitted close
      // leaves no trace at all.
      if (c.refused) {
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
      EXPECT_TRUE(state->try_lock().has_value()) << c.name;
    }
  }
}

// Refusal must not depend on the page hearing about it, nor be remembered: two attempts give two
// refusals, two events and two warnings.
TEST(CloseGuard, EveryAttemptRefusesAgainAndAFailedEmissionStillRefuses) {
  test::ScopedCapture capture;
  auto emitter = std::make_shared<RecordingEmitter>();
  emitter->fail = true;
  App app(emitter);
  auto state = std::make_shared<commands::AppState>();
  app.states().manage(state);
  (*state->try_lock())->upgrade_preparing = true;

  EXPECT_TRUE(refuse_during_upgrade(app, "window close"));
  EXPECT_TRUE(refuse_during_upgrade(app, "window close"));
  EXPECT_EQ(emitter->sent.size(), 2u);
  EXPECT_EQ(capture.records().size(), 2u);
}

// This thread already holds the lock, so a probe that waited for it would hang here; it has to
// report busy at once instead.
TEST(CloseGuard, ProbeNeverLogsOrWaits) {
  test::ScopedCapture capture;
  commands::AppState state;
  auto held = state.try_lock();
  EXPECT_TRUE(headset_busy_probe(state));
  held.reset();
  EXPECT_FALSE(headset_busy_probe(state));
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tamri::api
