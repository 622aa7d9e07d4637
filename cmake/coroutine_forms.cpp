// The coroutine forms that this program's code writes and that a compiler may get wrong:
// each one is built and run by the configure step (cmake/CoroutineForms.cmake) with the
// build's own compiler and optimisation, and a compiler that refuses one, or runs one
// wrongly, stops the configuring. g++ 12 gets every one of them wrong (an internal
// compiler error, a refusal, objects destroyed twice, a frame slot read before it is
// written); clang 14 gets them right. Every form here is plain C++20 and checks itself,
// so that the answer needs no sanitizer; each runs in a process of its own, so that one
// that crashes is named as well. Built with -DTAMRI_FORM=n, the program holds form n
// alone (tests/libs/core/coroutine_forms_check.sh shows each one wrong under g++).
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#ifndef TAMRI_FORM
#define TAMRI_FORM 0  // every form
#endif
#define TAMRI_FORM_BUILT(n) (TAMRI_FORM == 0 || TAMRI_FORM == (n))

namespace {

int faults = 0;
void fault(const char* what) {
  std::printf("wrong: %s\n", what);
  ++faults;
}

std::deque<std::coroutine_handle<>> ready;

// A lazy task on a run queue: the smallest coroutine type that suspends, resumes its
// waiter and keeps what lives across an await in its frame.
template <class T>
class Task {
 public:
  struct promise_type {
    // Every frame starts filled with a pattern, so that a slot read before it is written
    // shows every time, not only when the allocator hands out dirty memory.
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

// A value that knows whether it is alive: destroying it twice, or reading it after its
// end, is counted as a fault instead of depending on what the allocator does.
class Tracked {
 public:
  explicit Tracked(std::size_t n) : text_(n, 'x') {}
  Tracked(const Tracked& other) : text_(other.text()) {}
  Tracked(Tracked&& other) noexcept : text_(std::move(other.text_)) {}
  ~Tracked() {
    if (state_ != kAlive) fault("a value destroyed twice");
    state_ = kDead;
  }
  const std::string& text() const {
    if (state_ != kAlive) fault("a value read after its end");
    return text_;
  }

 private:
  static constexpr unsigned kAlive = 0x600DF00D, kDead = 0xDEADDEAD;
  unsigned state_ = kAlive;
  std::string text_;
};

// An aggregate with a destructor: braces build it without a constructor of its own.
struct Named {
  Tracked name;
};

Task<bool> yes() {
  co_await Yield();
  co_return true;
}

Task<std::size_t> length(const Named& named) {
  co_await Yield();
  co_return named.name.text().size();
}

Task<std::size_t> count(std::vector<std::string> names) {
  co_await Yield();
  co_return names.size();
}

template <class F>
Task<std::size_t> call(F fn) {
  co_await Yield();
  co_return fn();
}

template <class F>
Task<std::size_t> call_ref(const F& fn) {
  co_await Yield();
  co_return fn();
}

#if TAMRI_FORM_BUILT(1)
// An await and a co_return inside one statement expression (an early return written as
// an expression).
Task<int> statement_expression() {
  const int result = ({
    bool fine = co_await yes();
    if (!fine) co_return 1;
    0;
  });
  co_return result;
}
#endif

#if TAMRI_FORM_BUILT(2)
// A braced list that makes a std::initializer_list, in a statement that awaits.
Task<int> braced_list() {
  const std::size_t n = co_await count({std::string("a"), std::string("b")});
  co_return n == 2 ? 0 : 1;
}
#endif

#if TAMRI_FORM_BUILT(3)
// A braced aggregate, in a statement that awaits.
Task<int> braced_aggregate() {
  const std::size_t n = co_await length(Named{Tracked(40)});
  co_return n == 40 ? 0 : 1;
}
#endif

#if TAMRI_FORM_BUILT(4)
// A lambda whose captures have destructors, made in a statement that awaits: handed on
// by value (as work is handed to a thread pool) and bound to a reference.
Task<int> lambda_in_await(Tracked kept) {
  const std::size_t by_value = co_await call([kept] { return kept.text().size(); });
  const std::size_t by_reference = co_await call_ref([kept] { return kept.text().size(); });
  co_return by_value == 40 && by_reference == 40 ? 0 : 1;
}
#endif

#if TAMRI_FORM_BUILT(5)
// An await in a condition, in a coroutine that declares no variable of its own.
Task<int> await_in_condition() {
  if (co_await yes()) co_return 0;
  co_return 1;
}
#endif

}  // namespace

int main() {
  const struct {
    const char* name;
    int (*run)();
  } forms[] = {
#if TAMRI_FORM_BUILT(1)
      {"an await inside a statement expression", [] { return statement_expression().run(); }},
#endif
#if TAMRI_FORM_BUILT(2)
      {"a braced list in a statement that awaits", [] { return braced_list().run(); }},
#endif
#if TAMRI_FORM_BUILT(3)
      {"a braced aggregate in a statement that awaits", [] { return braced_aggregate().run(); }},
#endif
#if TAMRI_FORM_BUILT(4)
      {"a lambda with captures in a statement that awaits", [] { return lambda_in_await(Tracked(40)).run(); }},
#endif
#if TAMRI_FORM_BUILT(5)
      {"an await in a condition of a coroutine without variables", [] { return await_in_condition().run(); }},
#endif
  };
  int wrong = 0;
  for (const auto& form : forms) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) std::_Exit(form.run() == 0 && faults == 0 ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("runs wrongly: %s\n", form.name);
      ++wrong;
    }
  }
  std::printf("%s\n", wrong == 0 ? "every coroutine form runs correctly" : "some coroutine forms run wrongly");
  return wrong == 0 ? 0 : 1;
}
