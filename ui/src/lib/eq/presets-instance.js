// The page's one preset store, bound to the page's EQ control.
import { createPresets } from './presets.js';
import { eqControl } from './control.js';

export const presets = createPresets({ control: eqControl });
