// Test page of the window shell: counts focus events, records the keys and
// the shell's 'window-front' events it sees, and marks that a module served
// from the page's own origin ran.
window.moduleRan = true;
window.focusEvents = 0;
window.addEventListener('focus', () => { window.focusEvents += 1; });
window.keysSeen = [];
document.addEventListener('keydown', (e) => { window.keysSeen.push(e.key); });
window.frontEvents = [];
window.addEventListener('window-front', (e) => { window.frontEvents.push(e.detail); });
