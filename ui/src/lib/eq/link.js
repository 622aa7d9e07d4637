// Feeds the EQ control and the preset store from the headset session: the model, the
// EQ gate and the EQ part of every snapshot, and the end of the session.
import { get } from 'svelte/store';
import { FEATURE, featureAvailable } from '../controls.js';
import { bandGains } from './eq.js';

/**
 * @param {{ snapshot: import('svelte/store').Readable<any>, status: import('svelte/store').Readable<any>, onEnded: (fn: (expected: boolean) => void) => () => void }} session
 * @param {{ echo: (d: { model: string | null, available: boolean, eq: any } | null) => void }} control
 * @param {{ track: (d: { model: string | null, gains: number[] }) => void, sessionEnded: () => void }} presets
 * @returns {() => void} ends the link
 */
export function linkEqToSession(session, control, presets) {
  /** @type {any} */
  let lastEq;
  function feed() {
    const snap = get(session.snapshot);
    if (!snap?.state) {
      lastEq = undefined;
      control.echo(null);
      return;
    }
    const eq = snap.state.eq ?? null;
    control.echo({ model: snap.model ?? null, available: featureAvailable(snap, get(session.status), FEATURE.MUSIC_PROCESSING, 1), eq });
    // The active preset follows the headset's gains, so it is looked at again only
    // when the EQ part itself changed. Its gains are read from the part: this runs inside
    // the snapshot's notification, and the control's change reaches the stores derived
    // from it (deviceGains, which the EQ view holds) only once that has ended, so they
    // would still give the gains from before the change.
    if (eq !== lastEq) {
      lastEq = eq;
      presets.track({ model: snap.model ?? null, gains: bandGains(eq) });
    }
  }
  const stops = [
    session.snapshot.subscribe(feed),
    session.status.subscribe(feed),
    session.onEnded(() => {
      control.echo(null);
      presets.sessionEnded();
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
