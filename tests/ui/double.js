// A scripted double of window.quorvane for page tests, installed before the page's script runs.
// It records every command and shell call and answers from tables that a test can change:
//   answer:  { value } | { error: 'text' } | { hold: true } (answered later by release(); a held
//            call's options.onItems, as invoke passes it, is called by items())
//   a list of answers is used in turn, its last one repeating.
// Installed with the configuration in window.__qvConfig = { answers, shellAnswers, failListen }
// (failListen: events whose subscription is refused).
(() => {
  const config = window.__qvConfig || {};
  const answers = { ...(config.answers || {}) };
  const shellAnswers = { ...(config.shellAnswers || {}) };
  const calls = [];
  const shellCalls = [];
  const listeners = new Map();
  const held = new Map();
  const shortcutHandlers = new Map();
  let dragDropHandler = null;
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function take(table, key) {
    const entry = table[key];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }

  function settle(key, entry, notFound, onItems) {
    if (entry === undefined) return Promise.reject(notFound);
    if (entry.hold) {
      return new Promise((resolve, reject) => {
        if (!held.has(key)) held.set(key, []);
        held.get(key).push({ resolve, reject, onItems });
      });
    }
    if ('error' in entry) return Promise.reject(entry.error);
    return Promise.resolve(copy(entry.value));
  }

  function invoke(command, args, options) {
    calls.push({ command: String(command), args: copy(args === undefined ? null : args) });
    return settle(command, take(answers, command), `Command ${command} not found`, options?.onItems);
  }

  function listen(event, handler) {
    if ((config.failListen || []).includes(event)) return Promise.reject(`Could not listen to ${event}`);
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  function shellCall(name, args, local) {
    shellCalls.push({ name, args: copy(args) });
    if (local) return local();
    return settle(name, take(shellAnswers, name), `${name} is not answered by the test`);
  }

  const shell = {
    clipboard: { writeText: (text) => shellCall('clipboard.writeText', [text]) },
    dialog: {
      open: (options) => shellCall('dialog.open', [options]),
      save: (options) => shellCall('dialog.save', [options]),
    },
    notification: {
      isPermissionGranted: () => shellCall('notification.isPermissionGranted', []),
      requestPermission: () => shellCall('notification.requestPermission', []),
      send: (options) => shellCall('notification.send', [options]),
    },
    globalShortcut: {
      register: (accelerator, handler) => {
        const answer = shellCall('globalShortcut.register', [accelerator]);
        return answer.then((value) => {
          shortcutHandlers.set(accelerator, handler);
          return value;
        });
      },
      unregister: (accelerator) => shellCall('globalShortcut.unregister', [accelerator]).then((value) => {
        shortcutHandlers.delete(accelerator);
        return value;
      }),
      isRegistered: (accelerator) => shellCall('globalShortcut.isRegistered', [accelerator],
        () => Promise.resolve(shortcutHandlers.has(accelerator))),
    },
    app: {
      getVersion: () => shellCall('app.getVersion', []),
      getName: () => shellCall('app.getName', []),
    },
    window: {
      show: () => shellCall('window.show', []),
      unminimize: () => shellCall('window.unminimize', []),
      setFocus: () => shellCall('window.setFocus', []),
    },
    onDragDrop: (handler) => {
      shellCalls.push({ name: 'onDragDrop', args: [] });
      dragDropHandler = handler;
      return () => { dragDropHandler = null; };
    },
  };

  Object.defineProperty(window, 'quorvane', {
    value: Object.freeze({
      invoke,
      listen,
      convertFileSrc: (path) => `asset://localhost${String(path).split('/').map(encodeURIComponent).join('/')}`,
      shell,
    }),
  });

  // What tests reach through page.evaluate.
  window.__qv = {
    calls,
    shellCalls,
    answer(command, entry) { answers[command] = entry; },
    shellAnswer(name, entry) { shellAnswers[name] = entry; },
    release(command, entry) {
      const waiting = held.get(command) || [];
      const next = waiting.shift();
      if (!next) throw new Error(`no held call of ${command}`);
      if ('error' in entry) next.reject(entry.error);
      else next.resolve(copy(entry.value));
    },
    heldCount(command) { return (held.get(command) || []).length; },
    // A part of a large array answer reaching the first held call of `command`.
    items(command, items) {
      const next = (held.get(command) || [])[0];
      if (typeof next?.onItems !== 'function') throw new Error(`no held call of ${command} takes parts`);
      next.onItems(copy(items));
    },
    emit(event, payload) {
      for (const handler of Array.from(listeners.get(event) || [])) handler({ event, payload: copy(payload) });
    },
    listened() { return Array.from(listeners.keys()).filter((k) => listeners.get(k).size); },
    pressShortcut(accelerator, state = 'Pressed') {
      const handler = shortcutHandlers.get(accelerator);
      if (!handler) throw new Error(`no shortcut ${accelerator}`);
      handler({ shortcut: accelerator, state });
    },
    registeredShortcuts() { return Array.from(shortcutHandlers.keys()); },
    dragDrop(event) {
      if (!dragDropHandler) throw new Error('no drag-and-drop handler');
      dragDropHandler(event);
    },
  };
})();
