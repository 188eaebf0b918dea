#include "shell/bridge_script.hpp"

#include "app/support/json.hpp"
#include "shell/app_config.hpp"
#include "shell/bulk_answers.hpp"

namespace qv::shell {

// window.quorvane.invoke(command, args) -> Promise: resolves with the JSON answer, rejects with
//   the error text as a plain string.
// window.quorvane.listen(event, handler) -> function that stops listening; the handler gets
//   { event, payload }.
// window.quorvane.convertFileSrc(path) -> the address of a local file for <audio> and <img>.
// window.quorvane.shell -> the desktop functions the page may use (clipboard, dialogs,
//   notifications, global shortcuts, the application's name and version, the window, file drops).
//
// The per-process secret lives only in a variable of the outer function, which the page cannot
// reach: the text of every function it can reach (toString) holds no secret. The library
// functions the bridge relies on are taken before the page's own scripts run, so a page script
// that replaces them later sees no message.
namespace {
const char* const kBridgeScript = R"JS((() => {
  if (window.quorvane) return;
  const SECRET = SECRET_VALUE;
  const MEDIA_BASE = MEDIA_BASE_VALUE;
  const ANSWER_BASE = ANSWER_BASE_VALUE;
  const ANSWER_HEADER = ANSWER_HEADER_VALUE;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const apply = Reflect.apply;
  const hasOwn = Object.prototype.hasOwnProperty;
  const fetchBytes = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  const readBytes = window.Response ? window.Response.prototype.arrayBuffer : null;
  const decoder = typeof window.TextDecoder === 'function' ? new window.TextDecoder() : null;
  const decode = decoder ? decoder.decode.bind(decoder) : null;
  const isArrayBuffer = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quorvane;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const listeners = new Map();
  const shortcutHandlers = new Map();
  const dropHandlers = new Set();
  const SHORTCUT_EVENT = 'quorvane://global-shortcut';
  const DROP_EVENT = 'quorvane://drag-drop';
  const describe = (error) => String(error && error.message ? error.message : error);

  // The message is put together from separately written parts, so that no script hook on
  // objects (toJSON) ever sees the part that carries the secret.
  function send(head, args) {
    if (!post) return Promise.reject('The command bridge is not available');
    let message;
    try {
      const body = isArrayBuffer(args) ? '"bytesPayload":true'
                                       : '"args":' + stringify(args === undefined ? null : args);
      message = '{"secret":' + stringify(SECRET) + ',' + head + ',' + body + '}';
    } catch (error) {
      return Promise.reject(describe(error));
    }
    return post(message).then((reply) => {
      const answer = parse(reply);
      if (answer.ok) return apply(hasOwn, answer, ['bulk']) ? readAnswer(answer.bulk) : answer.value;
      throw answer.error;
    }, (error) => {
      throw describe(error);
    });
  }

  // A large answer: its JSON text is read from the page's own scheme, once. The bytes are decoded
  // and parsed here rather than by Response.json(), which takes longer over the same bytes.
  function readAnswer(token) {
    if (!fetchBytes || !readBytes || !decode) return Promise.reject('The command answer could not be read');
    const headers = {};
    headers[ANSWER_HEADER] = SECRET;
    return fetchBytes(ANSWER_BASE + token, { headers, cache: 'no-store' }).then((response) => {
      if (!response.ok) throw 'The command answer could not be read';
      return apply(readBytes, response, []);
    }).then((bytes) => parse(decode(bytes)), (error) => {
      throw describe(error);
    });
  }

  function invoke(command, args) {
    return send('"command":' + stringify(String(command)), args);
  }

  function callShell(name, args) {
    return send('"shell":' + stringify(name), args === undefined ? {} : args);
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') throw new TypeError('listen needs a function');
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => handler({ event: name, payload });
    listeners.get(name).add(entry);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  }

  function safely(handler, value) {
    try {
      handler(value);
    } catch (error) {
      console.error(error);
    }
  }

  function dispatch(event, payload) {
    if (event === SHORTCUT_EVENT) {
      const handler = payload && shortcutHandlers.get(payload.shortcut);
      if (handler) safely(handler, payload);
      return;
    }
    if (event === DROP_EVENT) {
      for (const handler of Array.from(dropHandlers)) safely(handler, payload);
      return;
    }
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) safely(entry, payload);
  }

  function convertFileSrc(path) {
    return MEDIA_BASE + String(path).split('/').map(encodeURIComponent).join('/');
  }

  const options = (value) => (value && typeof value === 'object' ? value : {});

  const shell = {
    clipboard: freeze({
      writeText: (text) => callShell('clipboard.writeText', { text: String(text) }),
    }),
    dialog: freeze({
      open: (settings) => callShell('dialog.open', options(settings)),
      save: (settings) => callShell('dialog.save', options(settings)),
    }),
    notification: freeze({
      isPermissionGranted: () => callShell('notification.isPermissionGranted'),
      requestPermission: () => callShell('notification.requestPermission'),
      send: (notice) => callShell('notification.send', options(notice)),
    }),
    globalShortcut: freeze({
      register: (accelerator, handler) => {
        const name = String(accelerator);
        if (typeof handler !== 'function') return Promise.reject('A shortcut needs a handler function');
        return callShell('globalShortcut.register', { accelerator: name }).then((value) => {
          shortcutHandlers.set(name, handler);
          return value;
        });
      },
      unregister: (accelerator) => {
        const name = String(accelerator);
        return callShell('globalShortcut.unregister', { accelerator: name }).then((value) => {
          shortcutHandlers.delete(name);
          return value;
        });
      },
      isRegistered: (accelerator) => callShell('globalShortcut.isRegistered', { accelerator: String(accelerator) }),
    }),
    app: freeze({
      getVersion: () => callShell('app.getVersion'),
      getName: () => callShell('app.getName'),
    }),
    window: freeze({
      show: () => callShell('window.show'),
      unminimize: () => callShell('window.unminimize'),
      setFocus: () => callShell('window.setFocus'),
    }),
    onDragDrop: (handler) => {
      if (typeof handler !== 'function') throw new TypeError('onDragDrop needs a function');
      const entry = (event) => handler(event);
      dropHandlers.add(entry);
      return () => {
        dropHandlers.delete(entry);
      };
    },
  };

  Object.defineProperty(window, '__quorvaneDispatch', { value: dispatch });
  Object.defineProperty(window, 'quorvane', {
    value: freeze({ invoke, listen, convertFileSrc, shell: freeze(shell) }),
  });
})();)JS";

void replace_all(std::string& text, const std::string& name, const std::string& value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}
}  // namespace

std::string bridge_script(const std::string& media_base, const std::string& secret) {
  std::string script = kBridgeScript;
  replace_all(script, "MEDIA_BASE_VALUE", json::to_compact(json::Json(media_base)));
  replace_all(script, "SECRET_VALUE", json::to_compact(json::Json(secret)));
  replace_all(script, "ANSWER_BASE_VALUE",
              json::to_compact(json::Json(std::string(kPageOrigin) + std::string(kBulkAnswerPath))));
  replace_all(script, "ANSWER_HEADER_VALUE", json::to_compact(json::Json(kBulkAnswerHeader)));
  return script;
}

}  // namespace qv::shell
