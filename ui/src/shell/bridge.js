// The only way the page reaches the backend: named commands, named events, asset addresses of
// local audio files, and the shell's own functions (clipboard, dialogs, notifications, global
// shortcuts, window, drag and drop). All of them live on window.quorvane.

function bridge() {
  const api = window.quorvane;
  if (!api) throw 'The command bridge is not available';
  return api;
}

// The text of a failure as the page shows it: the backend rejects with a plain string.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// Calls a command by name with one argument object (camelCase keys; {} when it takes none).
// Resolves with the answer, rejects with the error text. `options.onItems(items)` sees the parts
// of a large array answer as they arrive.
export async function invoke(command, args = {}, options = undefined) {
  try {
    return await bridge().invoke(command, args, options);
  } catch (error) {
    throw errorText(error);
  }
}

// Subscribes to an event; the handler receives { event, payload }. Resolves with the function
// that stops listening.
export async function listen(event, handler) {
  return bridge().listen(event, handler);
}

// The address under which the shell serves a local audio file.
export function convertFileSrc(path) {
  return bridge().convertFileSrc(path);
}

// window.quorvane.shell: clipboard, dialog, notification, globalShortcut, app, window, onDragDrop.
export function shell() {
  const api = bridge().shell;
  if (!api) throw 'The shell functions are not available';
  return api;
}
