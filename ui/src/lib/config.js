// The maker's own details that the texts and links need. Neutral values until the
// maker's real ones are set here; nothing else in the page names them.
export const SUPPORT_EMAIL = 'support@example.com';
export const SITE_INTERNATIONAL = 'https://www.example.com';
export const SITE_FINNISH = 'https://www.example.fi';
export const PRODUCT_NAME = 'Tamri App';

/** The program's version as built into the page. */
// eslint-disable-next-line no-undef
export const APP_VERSION = typeof __APP_VERSION__ === 'string' ? __APP_VERSION__ : '';
