// The coroutine forms that this program's code writes and that a compiler may get wrong:
// each one is built and run by the configure step (cmake/CoroutineForms.cmake) with the
// build's own compiler and optimisation, and a compiler that refuses one, or runs one
// wrongly, stops the configuring. The forms are C++20, and the coroutine TRY of
// libs/core/expected.h over tl::expected, the code's own. Each checks itself: every
// value with a destructor counts itself and notices being destroyed twice or read after
// its end, so that the answer needs no sanitizer; each form runs in a process of its own,
// so that one that crashes is named as well. Built with -DTAMRI_FORM=n, the program holds
// form n alone (tests/libs/core/coroutine_forms_check.sh builds each one with g++ 12).
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

// The coroutine TRY is libs/core/expected.h's own: an await (written in its argument) and a
// co_return inside a statement expression, a GNU extension clang has.
#include "core/expected.h"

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
    void return_value(T v) { value.emplace(std::move(v)); }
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

// The canary: a value that knows whether it is alive and counts its live copies.
// Destroying it twice, or reading it after its end, is counted as a fault instead of
// depending on what the allocator does; one never destroyed shows in the count.
class Tracked {
 public:
  static inline int alive = 0;
  explicit Tracked(std::size_t n) : text_(n, 'x') { ++alive; }
  Tracked(const Tracked& other) : text_(other.text()) { ++alive; }
  Tracked(Tracked&& other) noexcept : text_(std::move(other.text_)) { ++alive; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (state_ != kAlive) fault("a value destroyed twice");
    state_ = kDead;
    --alive;
  }
  const std::string& text() const {
    if (state_ != kAlive) fault("a value read after its end");
    return text_;
  }
  std::size_t size() const { return text().size(); }

 private:
  static constexpr unsigned kAlive = 0x600DF00D, kDead = 0xDEADDEAD;
  unsigned state_ = kAlive;
  std::string text_;
};

// An aggregate with a destructor, built with braces (an event or a message handed on).
struct Named {
  Tracked name;
  std::string note;
};

template <class T>
using Expected = tamri::expected<T, Tracked>;  // an error with a destructor, as the code's are

Task<std::size_t> by_reference(const Tracked& t, const std::string& s) {
  co_await Yield();
  co_await Yield();
  co_return t.size() + s.size();
}

Task<std::size_t> by_value(Tracked t, std::string s) {
  co_await Yield();
  co_return t.size() + s.size();
}

Task<std::size_t> named(Named n) {
  co_await Yield();
  co_return n.name.size() + n.note.size();
}

// Hands the callable on by value, as run_blocking hands work to its pool.
template <class F>
Task<std::size_t> call(F fn) {
  co_await Yield();
  co_return fn();
}

Task<std::optional<Tracked>> maybe(const Tracked& t, bool give) {
  co_await Yield();
  if (!give) co_return std::nullopt;
  co_return Tracked(t.size());
}

Task<Expected<Tracked>> checked(const Tracked& t, bool accept) {
  co_await Yield();
  if (!accept) co_return tamri::unexpected(Tracked(t.size() + 1));
  co_return Tracked(t.size());
}

Task<Expected<void>> sent(Tracked t, bool accept) {
  co_await Yield();
  if (!accept) co_return tamri::unexpected(Tracked(t.size() + 1));
  co_return Expected<void>{};
}

Expected<Tracked> parsed(bool accept) {
  if (!accept) return tamri::unexpected(Tracked(3));
  return Tracked(40);
}

#if TAMRI_FORM_BUILT(1)
// Temporaries with destructors among an awaited call's arguments: bound to reference
// parameters, moved into value parameters, and in a co_return.
Task<std::size_t> temporaries_returned() { co_return co_await by_reference(Tracked(40), std::string(40, 'r')); }

Task<int> temporaries_in_await() {
  const std::size_t referenced = co_await by_reference(Tracked(40), std::string(40, 'r'));
  const std::size_t moved = co_await by_value(Tracked(40), std::string(40, 'v'));
  const std::size_t returned = co_await temporaries_returned();
  co_return referenced == 80 && moved == 80 && returned == 80 ? 0 : 1;
}
#endif

#if TAMRI_FORM_BUILT(2)
// The same in the arm of a conditional that chooses the call to await: only the chosen
// arm's temporaries are made, and only they are destroyed.
Task<int> temporaries_in_chosen_await(bool first) {
  const std::size_t chosen = co_await (first ? by_value(Tracked(40), std::string(40, 'a'))
                                             : by_reference(Tracked(20), std::string(20, 'b')));
  co_await (first ? by_reference(Tracked(20), std::string(20, 'c')) : by_value(Tracked(40), std::string(40, 'd')));
  co_return chosen == (first ? 80 : 40) ? 0 : 1;
}
#endif

#if TAMRI_FORM_BUILT(3)
// A braced aggregate with a destructor among an awaited call's arguments (an event or a
// message handed on), in a statement of its own and in a declaration.
Task<int> braced_aggregate_in_await() {
  co_await named(Named{Tracked(40), std::string(40, 'n')});
  const std::size_t braced = co_await named(Named{Tracked(40), std::string(40, 'n')});
  co_return braced == 80 ? 0 : 1;
}
#endif

#if TAMRI_FORM_BUILT(4)
// A lambda whose captures have destructors, made in the statement that awaits and handed
// on by value: captures copied and captures moved in, also in a co_return.
Task<std::size_t> lambda_returned(Tracked kept) {
  co_return co_await call([kept = std::move(kept), note = std::string(40, 'l')] { return kept.size() + note.size(); });
}

Task<int> lambda_in_await(Tracked kept) {
  const std::size_t copied = co_await call([kept] { return kept.size(); });
  const std::size_t moved = co_await call([kept = Tracked(kept), other = Tracked(40)] { return kept.size() + other.size(); });
  const std::size_t returned = co_await lambda_returned(std::move(kept));
  co_return copied == 40 && moved == 80 && returned == 80 ? 0 : 1;
}
#endif

#if TAMRI_FORM_BUILT(5)
// Awaits in conditions: a declaration, a negation, a loop's condition and an await in a
// loop's body, each with a temporary with a destructor among the call's arguments.
Task<int> awaits_in_conditions() {
  std::size_t seen = 0;
  if (auto found = co_await maybe(Tracked(40), true)) seen += found->size();
  if (auto missing = co_await maybe(Tracked(40), false)) seen += 1000;
  if (!co_await maybe(Tracked(40), false)) seen += 1;
  int rounds = 0;
  while (co_await maybe(Tracked(40), rounds < 3)) ++rounds;
  for (int i = 0; i < 2; ++i) {
    if ((co_await by_value(Tracked(40), std::string(40, 'f'))) != 80) co_return 1;
  }
  co_return seen == 41 && rounds == 3 ? 0 : 1;
}
#endif

#if TAMRI_FORM_BUILT(6)
// The coroutine TRY: a value bound from an await, from a plain call's expected, and a
// result without a value; both the value's path and the error's, each with temporaries
// among the awaited call's arguments.
Task<Expected<std::size_t>> tried(bool accept_checked, bool accept_sent, bool accept_parsed) {
  auto first = TAMRI_CO_TRY(co_await checked(Tracked(40), true));
  const auto second = TAMRI_CO_TRY(co_await checked(Tracked(40), accept_checked));
  TAMRI_CO_TRY(co_await sent(Tracked(40), accept_sent));
  auto third = TAMRI_CO_TRY(parsed(accept_parsed));
  co_return first.size() + second.size() + third.size();
}

Task<int> coroutine_try() {
  const auto all = co_await tried(true, true, true);
  const auto checked_refused = co_await tried(false, true, true);
  const auto sent_refused = co_await tried(true, false, true);
  const auto parsed_refused = co_await tried(true, true, false);
  co_return all && *all == 120 && !checked_refused && checked_refused.error().size() == 41 && !sent_refused &&
                    sent_refused.error().size() == 41 && !parsed_refused && parsed_refused.error().size() == 3
                ? 0
                : 1;
}
#endif

}  // namespace

int main() {
  const struct {
    const char* name;
    int (*run)();
  } forms[] = {
#if TAMRI_FORM_BUILT(1)
      {"temporaries with destructors among an awaited call's arguments", [] { return temporaries_in_await().run(); }},
#endif
#if TAMRI_FORM_BUILT(2)
      {"temporaries in the arm of a conditional that chooses the call to await",
       [] { return temporaries_in_chosen_await(true).run() | temporaries_in_chosen_await(false).run(); }},
#endif
#if TAMRI_FORM_BUILT(3)
      {"a braced aggregate among an awaited call's arguments", [] { return braced_aggregate_in_await().run(); }},
#endif
#if TAMRI_FORM_BUILT(4)
      {"a lambda with captures made in the statement that awaits", [] { return lambda_in_await(Tracked(40)).run(); }},
#endif
#if TAMRI_FORM_BUILT(5)
      {"awaits in conditions and loops", [] { return awaits_in_conditions().run(); }},
#endif
#if TAMRI_FORM_BUILT(6)
      {"the coroutine TRY: an await and a co_return in a statement expression", [] { return coroutine_try().run(); }},
#endif
  };
  int wrong = 0;
  for (const auto& form : forms) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const int result = form.run();
      if (Tracked::alive != 0) fault("a value never destroyed");
      std::fflush(stdout);
      std::_Exit(result == 0 && faults == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("runs wrongly: %s\n", form.name);
      ++wrong;
    } else {
      std::printf("runs correctly: %s\n", form.name);
    }
  }
  std::printf("%s\n", wrong == 0 ? "every coroutine form runs correctly" : "some coroutine forms run wrongly");
  return wrong == 0 ? 0 : 1;
}
