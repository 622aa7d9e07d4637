// Sending named events to the page: the program's one event interface.
#pragma once

#include "core/event_sink.h"

namespace tamri::api {

using EventEmitter = ::tamri::EventSink;
using ::tamri::emit_json;

}  // namespace tamri::api
