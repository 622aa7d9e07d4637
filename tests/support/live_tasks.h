// The tasks spawned on a runtime that have not finished yet, counted by its task
// registry: tests wait for a runtime to go idle, or check that stopping left none.
#pragma once

#include <cstddef>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tamri::test {

inline std::size_t live_tasks(runtime::Runtime& runtime) {
  return runtime::detail::task_registry(runtime.executor()).size();
}

}  // namespace tamri::test
