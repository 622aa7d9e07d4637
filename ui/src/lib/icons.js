// The page's icons: the Material Symbols glyphs it draws (outlined, weight 400), taken from
// the icon set's SVG files when the page is built. Only these glyphs are bundled.
import arrowBack from '@material-symbols/svg-400/outlined/arrow_back.svg?raw';
import attachFile from '@material-symbols/svg-400/outlined/attach_file.svg?raw';
import check from '@material-symbols/svg-400/outlined/check.svg?raw';
import checkCircle from '@material-symbols/svg-400/outlined/check_circle.svg?raw';
import chevronRight from '@material-symbols/svg-400/outlined/chevron_right.svg?raw';
import close from '@material-symbols/svg-400/outlined/close.svg?raw';
import contrast from '@material-symbols/svg-400/outlined/contrast.svg?raw';
import darkMode from '@material-symbols/svg-400/outlined/dark_mode.svg?raw';
import download from '@material-symbols/svg-400/outlined/download.svg?raw';
import error from '@material-symbols/svg-400/outlined/error.svg?raw';
import flag from '@material-symbols/svg-400/outlined/flag.svg?raw';
import headphones from '@material-symbols/svg-400/outlined/headphones.svg?raw';
import headsetOff from '@material-symbols/svg-400/outlined/headset_off.svg?raw';
import lightMode from '@material-symbols/svg-400/outlined/light_mode.svg?raw';
import militaryTech from '@material-symbols/svg-400/outlined/military_tech.svg?raw';
import moreVert from '@material-symbols/svg-400/outlined/more_vert.svg?raw';
import musicNote from '@material-symbols/svg-400/outlined/music_note.svg?raw';
import openInNew from '@material-symbols/svg-400/outlined/open_in_new.svg?raw';
import pause from '@material-symbols/svg-400/outlined/pause.svg?raw';
import playArrow from '@material-symbols/svg-400/outlined/play_arrow.svg?raw';
import settings from '@material-symbols/svg-400/outlined/settings.svg?raw';
import skipNext from '@material-symbols/svg-400/outlined/skip_next.svg?raw';
import skipPrevious from '@material-symbols/svg-400/outlined/skip_previous.svg?raw';
import trophy from '@material-symbols/svg-400/outlined/trophy.svg?raw';
import visibility from '@material-symbols/svg-400/outlined/visibility.svg?raw';
import visibilityOff from '@material-symbols/svg-400/outlined/visibility_off.svg?raw';
import warning from '@material-symbols/svg-400/outlined/warning.svg?raw';

/** The drawing area of every glyph of the set. */
export const ICON_VIEW_BOX = '0 -960 960 960';

/** The outlines of a glyph's SVG file (the `d` of each of its paths). */
export function glyphPaths(/** @type {string} */ svg) {
  const box = svg.match(/viewBox="([^"]*)"/);
  if (!box || box[1] !== ICON_VIEW_BOX) throw new Error(`icon: unexpected drawing area ${box?.[1]}`);
  const paths = [...svg.matchAll(/<path\b[^>]*\bd="([^"]+)"/g)].map((m) => m[1]);
  if (paths.length === 0) throw new Error('icon: no outline');
  return paths;
}

const FILES = {
  arrow_back: arrowBack,
  attach_file: attachFile,
  check,
  check_circle: checkCircle,
  chevron_right: chevronRight,
  close,
  contrast,
  dark_mode: darkMode,
  download,
  error,
  flag,
  headphones,
  headset_off: headsetOff,
  light_mode: lightMode,
  military_tech: militaryTech,
  more_vert: moreVert,
  music_note: musicNote,
  open_in_new: openInNew,
  pause,
  play_arrow: playArrow,
  settings,
  skip_next: skipNext,
  skip_previous: skipPrevious,
  trophy,
  visibility,
  visibility_off: visibilityOff,
  warning,
};

/** @typedef {keyof typeof FILES} IconName */

/** Each glyph's outlines by its name in the icon set. */
export const ICONS = /** @type {Record<IconName, string[]>} */ (
  Object.fromEntries(Object.entries(FILES).map(([name, svg]) => [name, glyphPaths(svg)]))
);
