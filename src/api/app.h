// The application handle that commands and the close guard receive: the managed states
// and event emission to the page. The window shell builds one for the run.
#pragma once

#include <memory>

#include "api/events.h"
#include "api/managed_states.h"

namespace tamri::api {

class App {
 public:
  explicit App(std::shared_ptr<EventEmitter> events) : events_(std::move(events)) {}

  ManagedStates& states() { return states_; }
  const ManagedStates& states() const { return states_; }
  EventEmitter& events() { return *events_; }
  // For tasks that keep emitting after the command that started them has answered.
  std::shared_ptr<EventEmitter> event_sink() const { return events_; }

 private:
  ManagedStates states_;
  std::shared_ptr<EventEmitter> events_;
};

}  // namespace tamri::api
