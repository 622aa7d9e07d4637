// The page starts drawing once the texts of its language are in.
import { localeReady } from '$lib/i18n/index.js';

export async function init() {
  await localeReady;
}
