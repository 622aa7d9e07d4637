// The coroutine forms the code writes, on Asio's coroutines and the runtime: temporaries
// that an awaited call binds to its parameters (through runtime::timeout, TAMRI_CO_TRY
// and run_blocking too), lambdas, braced aggregates and lists in statements that await,
// awaits in conditions and in statement expressions, and structured bindings that live
// across suspensions. The configure step checks the compiler on the same forms without
// Asio (cmake/coroutine_forms.cpp); here every object counts itself, so that one destroyed
// twice or never shows under the test builds' sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/expected.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"

namespace tamri::test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A text long enough to live on the heap; the count of live copies shows a copy destroyed
// twice (below zero, or a double free) or never (above zero).
class Label {
 public:
  static inline std::atomic<int> alive = 0;  // copies made and ended on the pool's threads too
  explicit Label(char c) : text_(40, c) { ++alive; }
  Label(const Label& other) : text_(other.text_) { ++alive; }
  Label(Label&& other) noexcept : text_(std::move(other.text_)) { ++alive; }
  Label& operator=(const Label&) = delete;
  ~Label() {
    --alive;
    text_.assign(40, '#');  // what a read after the end would see
  }
  const std::string& text() const { return text_; }
  // A member coroutine: its frame holds `this`.
  awaitable<std::string> read() const;

 private:
  std::string text_;
};

awaitable<void> suspend() { co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable); }

awaitable<std::string> Label::read() const {
  co_await suspend();
  co_return text_;
}

awaitable<std::string> by_reference(const Label& label) {
  co_await suspend();
  co_await suspend();
  co_return label.text();
}

awaitable<std::string> by_value(Label label) {
  co_await suspend();
  co_return label.text();
}

awaitable<std::string> never_ready(const Label& label) {
  co_await runtime::sleep_for(1h);
  co_return label.text();
}

awaitable<expected<std::string, std::string>> checked(const Label& label, bool accept) {
  co_await suspend();
  if (!accept) co_return unexpected(label.text() + " refused");
  co_return label.text();
}

awaitable<expected<std::string, std::string>> both(bool accept_second) {
  const auto first = TAMRI_CO_TRY(co_await checked(Label('a'), true));
  const auto second = TAMRI_CO_TRY(co_await checked(Label('b'), accept_second));
  co_return first + second;
}

awaitable<std::pair<int, Label>> numbered(char c) {
  co_await suspend();
  co_return std::pair<int, Label>(7, Label(c));
}

// The two ends of a reply, as runtime::oneshot hands them out: a pair taken apart by a
// structured binding, one end then moved into a task of its own.
struct Slot {
  std::optional<std::string> value;
};
struct SendEnd {
  std::shared_ptr<Slot> slot;
};
struct ReceiveEnd {
  std::shared_ptr<Slot> slot;
  awaitable<std::string> take() const {
    while (!slot->value) co_await suspend();
    co_return *slot->value;
  }
};
std::pair<SendEnd, ReceiveEnd> reply_ends() {
  auto slot = std::make_shared<Slot>();
  return std::make_pair(SendEnd{slot}, ReceiveEnd{slot});
}
awaitable<void> deliver(SendEnd end, std::string text) {
  co_await suspend();
  end.slot->value = std::move(text);
}

std::string text(char c) { return std::string(40, c); }

// Runs a coroutine on its own io_context to its end.
void run(awaitable<void> body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(CoroutineForms, TemporariesLiveUntilTheAwaitThatUsesThemEnds) {
  std::vector<std::pair<std::string, std::string>> seen;  // what, read
  run([](std::vector<std::pair<std::string, std::string>>& out) -> awaitable<void> {
    out.emplace_back("by reference", co_await by_reference(Label('r')));
    out.emplace_back("by value", co_await by_value(Label('v')));
    out.emplace_back("member of a temporary", co_await Label('m').read());
    const auto in_time = co_await runtime::timeout(1min, by_reference(Label('t')));
    out.emplace_back("through timeout", in_time ? *in_time : "timed out");
    // Cancelled while its frame still refers to the temporary.
    const auto late = co_await runtime::timeout(1ms, never_ready(Label('n')));
    out.emplace_back("timed out", late ? *late : "timed out");
    if ((co_await by_reference(Label('c'))).size() == 40) out.emplace_back("in a condition", text('c'));
    const auto tried = co_await both(true);
    out.emplace_back("TAMRI_CO_TRY", tried ? *tried : tried.error());
    const auto refused = co_await both(false);
    out.emplace_back("TAMRI_CO_TRY refused", refused ? *refused : refused.error());
  }(seen));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"by reference", text('r')},
      {"by value", text('v')},
      {"member of a temporary", text('m')},
      {"through timeout", text('t')},
      {"timed out", "timed out"},
      {"in a condition", text('c')},
      {"TAMRI_CO_TRY", text('a') + text('b')},
      {"TAMRI_CO_TRY refused", text('b') + " refused"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Label::alive, 0);
}

TEST(CoroutineForms, StructuredBindingsLiveAcrossSuspensions) {
  std::vector<std::string> seen;
  run([](std::vector<std::string>& out) -> awaitable<void> {
    auto [number, label] = co_await numbered('p');
    co_await suspend();
    out.push_back(std::to_string(number) + label.text());

    const std::map<std::string, Label> labels{{"first", Label('1')}, {"second", Label('2')}};
    for (const auto& [name, each] : labels) {
      co_await suspend();
      out.push_back(name + each.text());
    }
    const auto& [name, first] = *labels.begin();
    co_await suspend();
    out.push_back(name + first.text());

    auto [sender, receiver] = reply_ends();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, deliver(std::move(sender), text('d')),
                          boost::asio::detached);
    out.push_back(co_await receiver.take());
  }(seen));
  const std::vector<std::string> expected{"7" + text('p'), "first" + text('1'), "second" + text('2'),
                                          "first" + text('1'), text('d')};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Label::alive, 0);
}


// An aggregate with a destructor: braces build it without a constructor of its own.
struct Named {
  Label label;
};

awaitable<std::size_t> named_length(const Named& named) {
  co_await suspend();
  co_return named.label.text().size();
}

awaitable<std::size_t> count(std::vector<Label> labels) {
  co_await suspend();
  co_return labels.size();
}

awaitable<expected<std::string, std::string>> checked_on_the_pool(Label label, bool accept) {
  auto read = TAMRI_CO_TRY(co_await runtime::run_blocking([label, accept]() -> expected<std::string, std::string> {
    if (!accept) return unexpected(label.text() + " refused");
    return label.text();
  }));
  co_return read;
}

// No variable of its own: the frame holds only what the await needs.
awaitable<bool> only_a_condition() {
  if ((co_await by_reference(Label('q'))).size() == 40) co_return true;
  co_return false;
}

TEST(CoroutineForms, LambdasBracesAndConditionsInStatementsThatAwait) {
  std::vector<std::pair<std::string, std::string>> seen;  // what, read
  run([](std::vector<std::pair<std::string, std::string>>& out) -> awaitable<void> {
    const Label kept('l');
    // Work handed to the blocking pool as a lambda made in the awaiting statement.
    out.emplace_back("lambda to the pool", co_await runtime::run_blocking([kept] { return kept.text(); }));
    const auto accepted = co_await checked_on_the_pool(Label('k'), true);
    out.emplace_back("lambda to the pool, tried", accepted ? *accepted : accepted.error());
    const auto refused = co_await checked_on_the_pool(Label('x'), false);
    out.emplace_back("lambda to the pool, refused", refused ? *refused : refused.error());
    out.emplace_back("braced aggregate", std::to_string(co_await named_length(Named{Label('a')})));
    out.emplace_back("braced list", std::to_string(co_await count({Label('1'), Label('2')})));
    out.emplace_back("condition alone", co_await only_a_condition() ? "yes" : "no");
    const std::size_t in_expression = ({
      const auto read = co_await by_value(Label('e'));
      read.size();
    });
    out.emplace_back("statement expression", std::to_string(in_expression));
  }(seen));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"lambda to the pool", text('l')},
      {"lambda to the pool, tried", text('k')},
      {"lambda to the pool, refused", text('x') + " refused"},
      {"braced aggregate", "40"},
      {"braced list", "2"},
      {"condition alone", "yes"},
      {"statement expression", "40"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Label::alive, 0);
}

}  // namespace
}  // namespace tamri::test
