// An update recorded as running on a dongle through the service's own claim, as a job's
// start records it, for tests of what an update holds back; the service's end of an
// update (ServiceState::end_upgrade) records it as over.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "dongle/service.h"

namespace tamri::dongle_test {

// A dongle the service does not know is recorded as attached first (with its control
// collection); an "update" decision is kept for it, and the claim taken.
inline void claim_update(dongle::DongleService& service, const dongle_protocol::DongleId& id) {
  auto& state = service.state();
  if (!state.known(id))
    (void)state.record_attached(dongle::AttachedDongle{std::nullopt, id, true, false}, dongle::DongleVersion{});
  state.keep_decision(id, state.known(id).value().generation, dongle::DongleUpdatePlan{});
  ASSERT_TRUE(state.claim_upgrade(id, dongle::upgrade::CancelToken{}, [] { return false; }));
}

}  // namespace tamri::dongle_test
