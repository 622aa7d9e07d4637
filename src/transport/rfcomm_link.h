// The headset link over a connected stream socket (an RFCOMM socket, or the local
// socket a test build connects in its place): reads go to the incoming channel through
// the runtime's descriptor reads, sends are serialised.
#pragma once

#include <cstddef>

#include "platform/unique_fd.h"
#include "runtime/runtime.h"
#include "transport/headset_link.h"

namespace tamri::transport {

// Places of the incoming channel: a session that falls behind stops the reads.
inline constexpr std::size_t kIncomingCapacity = 64;
// The most bytes one read asks for; a read gives whatever has arrived.
inline constexpr std::size_t kReadSize = 4096;

// Wraps the socket and starts its reader task on `executor`. Call it on the executor's
// thread. The incoming channel ends on end of stream, a read error, close, or when the
// receiver goes.
OpenedLink open_stream_link(runtime::Executor executor, platform::UniqueFd socket);

}  // namespace tamri::transport
