// The one way the program starts a thread: named (within the system's bound on a name),
// with its signal stack and the stack asked for, and a thread the system refuses answered
// as an error, its work let go unrun, the runtime's own thread among them.
#include "test_support.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "runtime/thread.h"
#include "support/thread_limit.h"

namespace tamri::runtime::test {
namespace {

TEST(StartThread, NamesTheThreadAndGivesItItsSignalStackAndTheStackAskedFor) {
  std::string name;
  bool signal_stack = false;
  std::size_t stack = 0;
  auto thread = start_thread(
      "a-name-longer-than-the-system-keeps",
      [&] {
        char text[16] = {};
        pthread_getname_np(pthread_self(), text, sizeof text);
        name = text;
        stack_t alternate{};
        signal_stack = sigaltstack(nullptr, &alternate) == 0 && !(alternate.ss_flags & SS_DISABLE);
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
          pthread_attr_getstacksize(&attributes, &stack);
          pthread_attr_destroy(&attributes);
        }
      },
      ThreadOptions{.stack_size = 8u * 1024 * 1024});
  ASSERT_TRUE(thread) << thread.error().message();
  EXPECT_FALSE(thread->is_current());
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(name, "a-name-longer-t");
  EXPECT_TRUE(signal_stack);
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

// The system refuses every thread (a process limit, in a child process): the refusal is
// the system's error, the work is let go unrun on the caller's thread, a runtime says its
// thread was refused, and once threads are to be had again a thread starts.
TEST(StartThread, ARefusedThreadIsAnErrorAndItsWorkGoesUnrun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    if (!tamri::test::refuse_new_threads()) {
      std::fprintf(stderr, "no thread limit\n");
      std::_Exit(2);
    }
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> held = ran;
    auto refused = start_thread("refused", [ran] { ++*ran; });
    ran.reset();
    const bool let_go = held.expired();
    const std::string runtime_refused = Runtime().refused().message();
    const bool allowed = tamri::test::allow_new_threads();
    std::atomic<int> later{0};
    auto started = start_thread("later", [&later] { ++later; });
    if (started) started->join();
    std::fprintf(stderr, "refused=%s let_go=%d runtime=%s allowed=%d later=%d\n",
                 refused ? "no" : refused.error().message().c_str(), let_go, runtime_refused.c_str(), allowed,
                 later.load());
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "refused=Resource temporarily unavailable let_go=1 runtime=Resource temporarily unavailable allowed=1 "
              "later=1");
}

}  // namespace
}  // namespace tamri::runtime::test
