// The page's one headset firmware update: its check, update store and flow, tied to
// the session and the steps.

import { session } from './session.js';
import { discovery } from './discovery.js';
import { step } from './nav.js';
import { createCheck, createUpdate, mirrorToFrame } from './firmware.js';
import { createFlow } from './updateFlow.js';
import { dongles } from './dongle/dongle.js';

export const firmwareCheck = createCheck();
export const update = createUpdate({
  refreshSnapshot: () => session.refreshSnapshot(),
  waitForScan: () => discovery.waitForScan(),
  mirror: mirrorToFrame,
});
export const flow = createFlow({
  session,
  check: firmwareCheck,
  update,
  goUpdating: () => step.set('updating'),
  dongleForbids: () => dongles.forbidsHeadsetUpdate(),
  dongleRoute: () => dongles.targetRoute(),
  dongleTargetKnown: () => dongles.targetKnown(),
  waitForDongleTarget: () => dongles.whenTargetKnown(),
});

session.setUpgradeGuard(() => update.active());
session.onEnded(() => flow.abandon());

/** Resets the update and its check (on entering discovery and leaving an outcome). */
export function resetHeadsetUpdate() {
  update.reset();
  firmwareCheck.clear();
}

