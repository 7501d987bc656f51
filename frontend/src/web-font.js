// The web font's stylesheet, attached without holding up the page.
//
// Imported from the page's stylesheet it would block rendering, the page's
// script and its load event until the font service answers. On a network that
// silently drops connections to that service (common where this client is
// needed) the window, shown once the page has loaded, would stay hidden for
// minutes. So the stylesheet is attached after the load, inactive until it
// has arrived; until then, or with no network at all, the fallback fonts
// apply, as they would while the font files themselves load.

export const WEB_FONT_STYLESHEET =
  'https://fonts.googleapis.com/css2?family=JetBrains+Mono:wght@400;500;600;700;800&display=swap';

export function loadWebFont(doc, href = WEB_FONT_STYLESHEET) {
  const attach = () => {
    const link = doc.createElement('link');
    link.rel = 'stylesheet';
    link.href = href;
    // A stylesheet for another medium never blocks anything.
    link.media = 'print';
    link.addEventListener('load', () => {
      link.media = 'all';
    });
    // First, as its import stood before every rule of the page's stylesheet.
    doc.head.prepend(link);
  };
  if (doc.readyState === 'complete') attach();
  else doc.defaultView.addEventListener('load', attach, { once: true });
}
