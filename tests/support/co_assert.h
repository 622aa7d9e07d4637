// ASSERT_* for coroutine bodies returning awaitable<void>: records the failure and
// ends the coroutine.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                                \
  do {                                                 \
    if (!(cond)) {                                     \
      ADD_FAILURE() << "assertion failed: " #cond;     \
      co_return;                                       \
    }                                                  \
  } while (0)
