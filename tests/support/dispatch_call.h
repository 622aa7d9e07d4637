// Calling a command through a dispatcher whose tasks run on the calling thread, and
// reading its one reply.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/dispatcher.h"

namespace tamri::test {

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
        dispatcher(app, [](std::function<void()> task) { task(); }) {}

  Replied call(std::string name, std::string_view args_json = "{}") {
    std::vector<Replied> got;
    auto args = json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    EXPECT_TRUE(dispatcher.dispatch(api::Call{std::move(name), api::Payload(args ? *args : json::Value()),
                                              api::Reply([&](api::ReplyStatus s, std::string t) {
                                                got.push_back({s, std::move(t)});
                                              })}));
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Replied{api::ReplyStatus::Err, "<no reply>"} : got.front();
  }

  std::shared_ptr<RecordingEmitter> emitter;
  std::shared_ptr<api::App> app;
  api::Dispatcher dispatcher;
};

}  // namespace tamri::test
