// ASSERT_* for coroutine bodies returning awaitable<void>: records the failure and
// ends the coroutine.
#pragma once

#include <gtest/gtest.h>

// The condition is held in a variable, not tested in place: a coroutine that declares no
// variable must not await in a condition (core/expected.h), and the conditions given here
// await.
#define CO_ASSERT(cond)                                           \
  do {                                                            \
    const bool co_assert_holds_ = static_cast<bool>(cond);        \
    if (!co_assert_holds_) {                                      \
      ADD_FAILURE() << "assertion failed: " #cond;                \
      co_return;                                                  \
    }                                                             \
  } while (0)
