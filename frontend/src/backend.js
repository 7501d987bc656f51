// The window shell injects `App` and `Shell` at document start; they are read
// at call time so a missing or replaced object turns into a rejected promise
// instead of an exception in a handler.

export async function call(name, ...args) {
  return window.App[name](...args);
}

export async function openURL(url) {
  return window.Shell.openURL(url);
}
