// Test page of the window shell's binding: counts focus events and marks
// that a module served from the page's own origin ran.
window.moduleRan = true;
window.focusEvents = 0;
window.addEventListener('focus', () => { window.focusEvents += 1; });
window.keysSeen = [];
document.addEventListener('keydown', (e) => { window.keysSeen.push(e.key); });
