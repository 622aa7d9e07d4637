// The early returns of error values: TAMRI_TRY in a plain function, TAMRI_CO_TRY in a
// coroutine (run on a bare io_context) on awaited and on plain calls, with the values and
// errors they pass on and the temporaries they must neither lose nor destroy twice.
#include "core/expected.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tamri::test {
namespace {

using boost::asio::awaitable;

// Counts the copies alive, so that a temporary destroyed twice or never shows.
struct Counted {
  static inline int alive = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++alive; }
  Counted(const Counted& other) : text(other.text) { ++alive; }
  Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++alive; }
  ~Counted() { --alive; }
};

expected<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

expected<int, std::string> sum_of_digits(char a, char b) {
  const int first = TAMRI_TRY(parse_digit(a));
  const int second = TAMRI_TRY(parse_digit(b));
  return first + second;
}

awaitable<expected<int, std::string>> read_digit(Counted label, char c) {
  if (c < '0' || c > '9') co_return unexpected(label.text + ": not a digit");
  co_return c - '0';
}

awaitable<expected<void, std::string>> check(Counted label, bool fine) {
  if (!fine) co_return unexpected(label.text + ": refused");
  co_return expected<void, std::string>{};
}

// Reads two digits and checks the sum, each step one early return; `steps` records how
// far it got.
awaitable<expected<int, std::string>> add_digits(char a, char b, bool accept, std::vector<std::string>& steps) {
  const int first = TAMRI_CO_TRY(co_await read_digit(Counted("first"), a));
  steps.push_back("first");
  const int second = TAMRI_CO_TRY(co_await read_digit(Counted("second"), b));
  steps.push_back("second");
  TAMRI_CO_TRY(co_await check(Counted("sum"), accept));
  steps.push_back("checked");
  co_return first + second;
}

// A plain call's expected inside a coroutine, then an awaited one.
awaitable<expected<int, std::string>> parse_then_read(char a, char b) {
  const int first = TAMRI_CO_TRY(parse_digit(a));
  const int second = TAMRI_CO_TRY(co_await read_digit(Counted("second"), b));
  co_return first * 10 + second;
}

expected<int, std::string> run(awaitable<expected<int, std::string>> body) {
  boost::asio::io_context io;
  std::optional<expected<int, std::string>> out;
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { out = co_await std::move(body); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

expected<int, std::string> run_add(char a, char b, bool accept, std::vector<std::string>& steps) {
  return run(add_digits(a, b, accept, steps));
}

TEST(Expected, TryReturnsTheFirstErrorOrTheValues) {
  EXPECT_EQ(sum_of_digits('3', '4'), 7);
  EXPECT_EQ(sum_of_digits('x', '4').error(), "not a digit: x");
  EXPECT_EQ(sum_of_digits('3', 'y').error(), "not a digit: y");
}

TEST(Expected, CoroutineTryStopsAtTheFirstErrorAndLosesNoTemporary) {
  struct Case {
    char a, b;
    bool accept;
    expected<int, std::string> answer;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {'2', '5', true, 7, {"first", "second", "checked"}},
      {'q', '5', true, unexpected(std::string("first: not a digit")), {}},
      {'2', 'q', true, unexpected(std::string("second: not a digit")), {"first"}},
      {'2', '5', false, unexpected(std::string("sum: refused")), {"first", "second"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    EXPECT_EQ(run_add(c.a, c.b, c.accept, steps), c.answer);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(Counted::alive, 0);
  }
}

TEST(Expected, CoroutineTryTakesAPlainCallsResultToo) {
  EXPECT_EQ(run(parse_then_read('4', '2')), 42);
  EXPECT_EQ(run(parse_then_read('x', '2')).error(), "not a digit: x");
  EXPECT_EQ(run(parse_then_read('4', 'y')).error(), "second: not a digit");
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
}  // namespace tamri::test
