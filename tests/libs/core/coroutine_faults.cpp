// The three coroutine forms g++ 12 gets wrong, one each behind a FAULT_ macro, on the
// smallest coroutine type that shows them (a lazy task and a run queue, no Asio): the
// forms libs/core/expected.h rules out. tests/libs/core/gcc_coroutines.sh builds each with
// g++ and expects it to break, and with the test build's compiler, which runs them all
// correctly. Built with no macro, the program runs the correct form of each.
// coroutine-check: the marked lines are the faults (scripts/check-coroutines.py --expect).
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

std::deque<std::coroutine_handle<>> ready;

template <class T>
class Task {
 public:
  struct promise_type {
    // Every frame starts filled with a pattern, so that a slot g++ reads without having
    // written it shows every time, not only when the allocator hands out dirty memory.
    static void* operator new(std::size_t size) {
      void* frame = ::operator new(size);
      std::memset(frame, 0xA5, size);
      return frame;
    }
    static void operator delete(void* frame) { ::operator delete(frame); }
    std::optional<T> value;
    std::coroutine_handle<> waiter;
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          const auto waiter = self.promise().waiter;
          return waiter ? waiter : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };

  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  ~Task() {
    if (handle_) handle_.destroy();
  }
  bool await_ready() { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiter) {
    handle_.promise().waiter = waiter;
    return handle_;
  }
  T await_resume() { return std::move(*handle_.promise().value); }

  // Runs the task and everything it waits for to the end.
  T run() {
    ready.push_back(handle_);
    while (!ready.empty()) {
      const auto next = ready.front();
      ready.pop_front();
      next.resume();
    }
    return std::move(*handle_.promise().value);
  }

 private:
  std::coroutine_handle<promise_type> handle_;
};

// Suspends, so that what lives across an await must live in the frame.
struct Yield {
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<> self) { ready.push_back(self); }
  void await_resume() {}
};

// An aggregate with a destructor: braces build it without a constructor of its own.
struct Named {
  std::string name;
};

Task<bool> yes() {
  co_await Yield();
  co_return true;
}

Task<std::size_t> length(const Named& named) {
  co_await Yield();
  co_return named.name.size();
}

Task<std::size_t> count(std::vector<std::string> names) {
  co_await Yield();
  co_return names.size();
}

// An await and a co_return in one statement expression, as an expression form of
// TAMRI_CO_TRY would write it: g++ stops with an internal compiler error.
Task<int> statement_expression() {
#ifdef FAULT_STATEMENT_EXPRESSION
  const int result = ({ bool fine = co_await yes(); if (!fine) co_return 1; 0; });  // g++ 12: statement expression
#else
  const bool fine = co_await yes();
  if (!fine) co_return 1;
  const int result = 0;
#endif
  co_return result;
}

// A braced list in a statement that awaits: g++ does not compile it.
Task<int> braced_list() {
#ifdef FAULT_BRACED_LIST
  const std::size_t n = co_await count({std::string("a"), std::string("b")});  // g++ 12: braced initialiser
#else
  const std::vector<std::string> names{std::string("a"), std::string("b")};
  const std::size_t n = co_await count(names);
#endif
  co_return n == 2 ? 0 : 1;
}

// A braced aggregate in a statement that awaits: g++ destroys it twice (a double free).
// A class with a constructor of its own (std::string{...}) comes out right, but the text
// does not tell the two apart, so the rule leaves out braces altogether.
Task<int> braced_aggregate() {
#ifdef FAULT_BRACED_AGGREGATE
  const std::size_t n = co_await length(Named{std::string(40, 'x')});  // g++ 12: braced initialiser
#else
  const Named named{std::string(40, 'x')};
  const std::size_t n = co_await length(named);
#endif
  co_return n == 40 ? 0 : 1;
}

// An await in a condition, in a coroutine that declares no variable: g++ lays the frame
// out wrongly, and the resumed coroutine reads its resume point from a slot it never
// wrote (here the pattern, on which it traps). One variable anywhere in the coroutine,
// even one declared after the condition, and the frame comes out right.
#ifdef FAULT_CONDITION
Task<int> await_in_condition() {
  if (co_await yes()) co_return 0;  // g++ 12: await in a condition
  co_return 1;
}
#else
Task<int> await_in_condition() {
  const bool fine = co_await yes();
  if (fine) co_return 0;
  co_return 1;
}
#endif

}  // namespace

// With no argument runs all four; with one (expression, list, aggregate, condition) that
// one alone.
int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : "";
  const auto runs = [&](const char* name) { return *only == 0 || std::strcmp(only, name) == 0; };
  int failed = 0, ran = 0;
  if (runs("expression")) failed += statement_expression().run(), ++ran;
  if (runs("list")) failed += braced_list().run(), ++ran;
  if (runs("aggregate")) failed += braced_aggregate().run(), ++ran;
  if (runs("condition")) failed += await_in_condition().run(), ++ran;
  std::printf("%d of %d coroutines failed\n", failed, ran);
  return failed == 0 && ran > 0 ? 0 : 1;
}
