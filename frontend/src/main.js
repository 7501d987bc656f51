import { createController } from './controller.js';
import { createEffectsClock } from './effects-clock.js';
import { createLogoGlow } from './logo-glow.js';
import { createVisualModes } from './visual-modes.js';
import { loadWebFont } from './web-font.js';

// Replaced at build time with the service site's address.
/* global __SITE_URL__ */
const SITE_URL = __SITE_URL__;

const modes = createVisualModes(document);
const controller = createController(document, { siteUrl: SITE_URL });

window.addEventListener('focus', () => {
  modes.maybeShowCalculator();
  controller.onFocus();
});

loadWebFont(document);
controller.start();
modes.start();
createEffectsClock(document).start();
createLogoGlow(document).start();
