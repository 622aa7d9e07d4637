// What the precompiled header of tamri_runtime (and of the targets reusing it) holds:
// Boost.Asio and the standard headers it pulls in. Only third-party headers: a change
// here rebuilds everything.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>
