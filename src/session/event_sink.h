// Where the session layer's page events go: the program's one event interface.
#pragma once

#include "core/event_sink.h"

namespace tamri::session {

using EventSink = ::tamri::EventSink;

}  // namespace tamri::session
