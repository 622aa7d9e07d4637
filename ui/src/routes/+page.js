// The page has one address, its root: any other names no route, and the page shows its
// error page instead of the frame (the program answers every path with the page).
import { error } from '@sveltejs/kit';

export function load({ url }) {
  if (url.pathname !== '/') error(404, 'Not Found');
}
