// The maker's own details that the texts and links need. The two web sites are those
// that the program's link opener admits; nothing else in the page names them.
export const SUPPORT_EMAIL = 'support@tamri.com';
export const SITE_INTERNATIONAL = 'https://www.tamri.com';
export const SITE_FINNISH = 'https://www.tamri.fi';
export const PRODUCT_NAME = 'Tamri App';

/** The maker's shop: the Finnish site's front page in Finnish, else the international site in the locale. */
export function shopUrl(/** @type {string} */ locale) {
  return locale === 'fi' ? `${SITE_FINNISH}/` : `${SITE_INTERNATIONAL}/${locale === 'de' ? 'de' : 'en'}`;
}

/** The program's version as built into the page. */
// eslint-disable-next-line no-undef
export const APP_VERSION = typeof __APP_VERSION__ === 'string' ? __APP_VERSION__ : '';
