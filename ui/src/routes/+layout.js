// One page, rendered when the page is built so that its frame paints before the scripts
// run; everything that depends on the user's state renders in the web view.
export const ssr = true;
export const prerender = true;
