// Runs when the page is built (it is rendered then, once).
//
// The page's type face is asked for together with its style sheets. Until the face is in,
// the engine lays the first screen out in the fallback faces of the style's font list, and
// finding those among the desktop's fonts costs the page process far more than the face's
// own download. Only the Latin part is asked for: every text of the first screen is in it,
// and the other parts come when a text needs them.
const firstFace = /\/maven-pro-latin-wght-normal\.[^/]+\.woff2$/;

export async function handle({ event, resolve }) {
  return resolve(event, {
    preload: ({ type, path }) => type === 'js' || type === 'css' || (type === 'font' && firstFace.test(path)),
  });
}
