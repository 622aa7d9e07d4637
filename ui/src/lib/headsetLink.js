// Ties the headset session to the frame: who is connected, a switch in progress, and
// the notice after a connection that ended by surprise.
import { headset, headsetSwitching, disconnectNotice, unexpectedDisconnect } from './nav.js';
import { session as defaultSession, firmwareText } from './session.js';

/** Starts the ties; returns the function that ends them. */
export function linkSessionToFrame(s = defaultSession) {
  const stops = [
    s.snapshot.subscribe((snap) =>
      headset.set(snap ? { btName: snap.btName ?? '', firmware: firmwareText(snap.state) || null, gateBlocked: !!snap.firmwareGate?.blocked } : null)),
    s.switchingTo.subscribe((to) => headsetSwitching.set(to !== null)),
    s.notice.subscribe((n) => {
      if (n) disconnectNotice.set({ name: n.deviceName });
    }),
    s.onUnexpectedDisconnect(() => unexpectedDisconnect()),
  ];
  return () => stops.forEach((stop) => stop());
}

/** The product picture for a model key or a name. */
export function productPicture(/** @type {string | null | undefined} */ modelOrName) {
  const n = String(modelOrName ?? '').trim().toLowerCase();
  return n === 'qmx40' || n.endsWith(' qmx40') ? '/assets/products/QMX40-hi.png' : '/assets/products/QMX70.2-hi.png';
}
