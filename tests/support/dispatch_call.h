// Calling a command through a dispatcher and waiting for its one reply: task commands
// run on the calling thread, coroutine commands on a runtime of the dispatcher's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/dispatcher.h"
#include "runtime/runtime.h"
#include "support/time_scale.h"

namespace tamri::test {

// Events go nowhere.
class NullEmitter final : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

class RecordingEmitter : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct Replied {
  api::ReplyStatus status;
  std::string json;  // the reply value as JSON text
  bool ok() const { return status == api::ReplyStatus::Ok; }
};

class InlineDispatcher {
 public:
  InlineDispatcher()
      : emitter(std::make_shared<RecordingEmitter>()),
        app(std::make_shared<api::App>(emitter)),
        dispatcher(app, [](std::function<void()> task) { task(); }, rt.executor()) {}
  // The runtime stops first: no command task outlives what the test handed it.
  ~InlineDispatcher() { rt.stop(); }

  Replied call(std::string name, std::string_view args_json = "{}") {
    struct Got {
      std::mutex mutex;
      std::condition_variable cv;
      std::vector<Replied> replies;
    };
    auto got = std::make_shared<Got>();
    auto args = json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    EXPECT_TRUE(dispatcher.dispatch(api::Call{std::move(name), api::Payload(args ? *args : json::Value()),
                                              api::Reply([got](api::ReplyStatus s, std::string t) {
                                                std::lock_guard lock(got->mutex);
                                                got->replies.push_back({s, std::move(t)});
                                                got->cv.notify_all();
                                              })}));
    std::unique_lock lock(got->mutex);
    got->cv.wait_for(lock, tamri::test::scaled(std::chrono::seconds(30)), [&] { return !got->replies.empty(); });
    EXPECT_EQ(got->replies.size(), 1u);
    return got->replies.empty() ? Replied{api::ReplyStatus::Err, "<no reply>"} : got->replies.front();
  }

  runtime::Runtime rt;  // constructed first: the dispatcher runs its coroutine commands there
  std::shared_ptr<RecordingEmitter> emitter;
  std::shared_ptr<api::App> app;
  api::Dispatcher dispatcher;
};

}  // namespace tamri::test
