/*
 * Builds the JavaScript that gives the page its command bridge, by filling the values of this run
 * into a fixed script text. In the page, a command or shell call becomes one JSON string posted to
 * the native message handler, whose reply carries either the value itself or a token for a large
 * answer. The token is then used over the answer socket, or over the page scheme if the socket
 * never opens; both readers feed the same accept and answer functions, so the result looks the
 * same either way. Events travel in the other direction, through dispatch to the handlers the page
 * has registered.
 */
#include "shell/bridge_script.hpp"

#include "app/support/json.hpp"
#include "shell/answer_socket.hpp"
#include "shell/app_config.hpp"
#include "shell/bulk_answers.hpp"

namespace qv::shell {

// window.quorvane.invoke(command, args, options) -> Promise: resolves with the JSON answer, rejects with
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
// that replaces them later sees no message. Nothing that holds the secret is ever handed to a
// function or a property lookup a page script can replace: the message is a string, and a large
// answer's request carries it only in the request's own header list (answerRequest).
namespace {
// In a raw string the '\n' that readFromScheme splits on stays a backslash and an n, for
// JavaScript to read. The check for window.quorvane makes a second run in the same window do
// nothing, so handlers already registered keep working. Each name ending in _VALUE is a gap that
// bridge_script fills before the script can run; a new one needs its own replace_all call there,
// or the script stops on an undefined name. The functions given to the page sit in frozen objects
// under a property that cannot be reassigned, so a later script cannot swap them.
const char* const kBridgeScript = R"JS((() => {
  if (window.quorvane) return;
  const SECRET = SECRET_VALUE;
  const MEDIA_BASE = MEDIA_BASE_VALUE;
  const ANSWER_BASE = ANSWER_BASE_VALUE;
  const ANSWER_HEADER = ANSWER_HEADER_VALUE;
  const SOCKET = SOCKET_VALUE;
  const SOCKET_NEXT = SOCKET_NEXT_VALUE;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const apply = Reflect.apply;
  const hasOwn = Object.prototype.hasOwnProperty;
  const fetchBytes = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  const Query = typeof window.Request === 'function' ? window.Request : null;
  const describeHeaders = Query ? Object.getOwnPropertyDescriptor(Query.prototype, 'headers') : null;
  const headersOf = describeHeaders ? describeHeaders.get : null;
  const addHeader = window.Headers ? window.Headers.prototype.append : null;
  const describeBody = window.Response ? Object.getOwnPropertyDescriptor(window.Response.prototype, 'body') : null;
  const bodyOf = describeBody ? describeBody.get : null;
  const getReader = window.ReadableStream ? window.ReadableStream.prototype.getReader : null;
  const readChunk = window.ReadableStreamDefaultReader ? window.ReadableStreamDefaultReader.prototype.read : null;
  const Decoder = typeof window.TextDecoder === 'function' ? window.TextDecoder : null;
  const decodeChunk = Decoder ? Decoder.prototype.decode : null;
  const Socket = typeof window.WebSocket === 'function' && window.EventTarget && window.MessageEvent && window.CloseEvent
    ? window.WebSocket : null;
  const accessor = (type, name, kind) => {
    const d = type ? Object.getOwnPropertyDescriptor(type.prototype, name) : null;
    return d ? d[kind] : null;
  };
  const sendText = Socket ? Socket.prototype.send : null;
  const closeSocket = Socket ? Socket.prototype.close : null;
  const setBinaryType = Socket ? accessor(Socket, 'binaryType', 'set') : null;
  const addListener = Socket ? window.EventTarget.prototype.addEventListener : null;
  const dataOf = Socket ? accessor(window.MessageEvent, 'data', 'get') : null;
  const codeOf = Socket ? accessor(window.CloseEvent, 'code', 'get') : null;
  const NO_SOCKET = freeze({ __proto__: null });
  const Channel = typeof window.MessageChannel === 'function' ? window.MessageChannel : null;
  const clock = window.performance;
  const frame = typeof window.requestAnimationFrame === 'function' ? window.requestAnimationFrame.bind(window) : null;
  const now = () => clock.now();
  const isArrayBuffer = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quorvane;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const listeners = new Map();
  const shortcutHandlers = new Map();
  const dropHandlers = new Set();
  const SHORTCUT_EVENT = 'quorvane://global-shortcut';
  const DROP_EVENT = 'quorvane://drag-drop';
  const DRAW_EVERY_MS = 50;
  const describe = (error) => String(error && error.message ? error.message : error);

  // The message is put together from separately written parts, so that no script hook on
  // objects (toJSON) ever sees the part that carries the secret.
  function send(head, args, onItems) {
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
      if (!answer.ok) throw answer.error;
      if (!apply(hasOwn, answer, ['bulk'])) return answer.value;
      return readAnswer(answer.bulk, onItems, apply(hasOwn, answer, ['head']) ? answer.head : undefined);
    }, (error) => {
      throw describe(error);
    });
  }

  // A large answer, read once as lines: from the app's answer socket, or from the page's own
  // scheme when the socket cannot be opened. One line is the whole value. An array answer may
  // come as several lines while the program still writes it: each line is a JSON array of the
  // next elements, parsed as it arrives and handed to `onItems` (when given), and the answer is
  // all their elements in order. Such an answer's first line comes with the reply itself
  // (`head`): the page is given it, and draws it, before the rest is fetched.
  function readAnswer(token, onItems, head) {
    if (!decodeChunk) return Promise.reject('The command answer could not be read');
    const items = [];
    let lines = 0;
    let first;
    const accept = (value) => {
      lines += 1;
      if (lines === 1) first = value;
      if (!Array.isArray(value)) return;
      for (let i = 0; i < value.length; i += 1) items.push(value[i]);
      if (typeof onItems === 'function') safely(onItems, value);
    };
    const answer = () => {
      if (lines === 0) throw 'The command answer could not be read';
      return lines === 1 ? first : items;
    };
    let ready = Promise.resolve();
    if (head !== undefined) {
      accept(head);
      ready = nextFrame();
    }
    return ready.then(() => readFromSocket(token, accept, answer)).then((value) => {
      return value === NO_SOCKET ? readFromScheme(token, accept, answer) : value;
    }).catch((error) => {
      throw describe(error);
    });
  }

  // Each line is one binary message; the socket closes with 1000 after the last. Resolves with
  // NO_SOCKET when the socket could not be opened (nothing was asked for: the token still holds).
  //
  // The engine hands the page every message that has arrived before it lets the page draw
  // again. So the program keeps only a few lines ahead of the page (the page says "next" for
  // each line handled), and the page, when handling lines has kept it from drawing for
  // DRAW_EVERY_MS, leaves the lines that arrive for after the next frame. A page that draws no
  // frames (a hidden window) is not waited for again.
  function readFromSocket(token, accept, answer) {
    return new Promise((resolve, reject) => {
      if (!SOCKET || !Socket || !sendText || !closeSocket || !setBinaryType || !addListener || !dataOf || !codeOf) {
        resolve(NO_SOCKET);
        return;
      }
      let socket;
      try {
        socket = new Socket(SOCKET);
        apply(setBinaryType, socket, ['arraybuffer']);
      } catch (error) {
        resolve(NO_SOCKET);
        return;
      }
      const decoder = new Decoder();
      const arrived = [];
      let opened = false;
      let closed = false;
      let settled = false;
      let paused = false;
      let drawing = Boolean(frame);
      let drawnAt = now();
      const watchFrames = () => {
        drawnAt = now();
        if (!settled) frame(watchFrames);
      };
      if (drawing) frame(watchFrames);
      const stop = (error) => {
        settled = true;
        try {
          apply(closeSocket, socket, []);
        } catch (ignored) {}
        reject(error);
      };
      const handleArrived = () => {
        while (!settled && !paused && arrived.length) {
          if (drawing && now() - drawnAt >= DRAW_EVERY_MS) {
            paused = true;
            nextFrame().then((drew) => {
              paused = false;
              drawing = drew;
              drawnAt = now();
              handleArrived();
            });
            return;
          }
          try {
            accept(parse(apply(decodeChunk, decoder, [arrived.shift()])));
            // The program sends the next line once it hears this one was handled.
            apply(sendText, socket, [SOCKET_NEXT]);
          } catch (error) {
            stop(error);
            return;
          }
        }
        if (settled || paused || !closed) return;
        settled = true;
        try {
          resolve(answer());
        } catch (error) {
          reject(error);
        }
      };
      apply(addListener, socket, ['open', () => {
        opened = true;
        // A string, never an object: nothing the page can hook sees it on its way.
        apply(sendText, socket, [SECRET + ' ' + token]);
      }]);
      apply(addListener, socket, ['message', (event) => {
        if (settled) return;
        arrived.push(apply(dataOf, event, []));
        handleArrived();
      }]);
      apply(addListener, socket, ['close', (event) => {
        if (settled || closed) return;
        if (!opened) {
          settled = true;
          resolve(NO_SOCKET);
        } else if (apply(codeOf, event, []) !== 1000) {
          settled = true;
          reject('The command answer could not be read');
        } else {
          // The answer is whole once the messages still waiting are handled.
          closed = true;
          handleArrived();
        }
      }]);
    });
  }

  function readFromScheme(token, accept, answer) {
    if (!fetchBytes || !Query || !headersOf || !addHeader || !bodyOf || !getReader || !readChunk) {
      return Promise.reject('The command answer could not be read');
    }
    const unreadable = () => {
      throw 'The command answer could not be read';
    };
    return fetchBytes(answerRequest(token)).then((response) => {
      if (!response.ok) unreadable();
      const reader = apply(getReader, apply(bodyOf, response, []), []);
      const decoder = new Decoder();
      let pending = [];
      let yielded = now();
      const read = () => apply(readChunk, reader, []).then(step, unreadable);
      const step = (chunk) => {
        const text = chunk.done ? apply(decodeChunk, decoder, []) : apply(decodeChunk, decoder, [chunk.value, { stream: true }]);
        let from = 0;
        for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', from)) {
          pending.push(text.slice(from, at));
          const line = pending.join('');
          pending = [];
          from = at + 1;
          if (line) accept(parse(line));
        }
        if (from < text.length) pending.push(text.slice(from));
        if (!chunk.done) {
          // Parts that have already arrived are read without a pause: the page gets its turn
          // to draw and to answer input every few milliseconds.
          if (now() - yielded < 12) return read();
          return nextTask().then(() => {
            yielded = now();
            return read();
          });
        }
        if (pending.length) accept(parse(pending.join('')));
        return answer();
      };
      return read();
    });
  }

  // The request for a large answer. The secret goes only into the request's own header list,
  // through functions taken before the page's scripts ran: its options have no prototype (a
  // getter a page script puts on Object.prototype is never asked for them), and no headers
  // object is handed over for the engine to convert (the conversion looks up an iterator that
  // a page script can replace, on Object.prototype or Headers.prototype, and calls it with the
  // headers object).
  function answerRequest(token) {
    const request = new Query(ANSWER_BASE + token, { __proto__: null, cache: 'no-store' });
    apply(addHeader, apply(headersOf, request, []), [ANSWER_HEADER, SECRET]);
    return request;
  }

  // Resolves with true once the page has drawn a frame, or with false after a fifth of a second
  // when it draws none (as in a hidden window).
  function nextFrame() {
    return new Promise((resolve) => {
      let done = false;
      const go = (drew) => {
        if (done) return;
        done = true;
        resolve(drew);
      };
      if (frame) frame(() => setTimeout(() => go(true), 0));
      setTimeout(() => go(false), 200);
    });
  }

  // Resolves in a task of its own, after the page has had its turn to draw.
  function nextTask() {
    return new Promise((resolve) => {
      if (!Channel) {
        setTimeout(resolve, 0);
        return;
      }
      const channel = new Channel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }


  // options.onItems(items): for an array answer large enough to come in parts, called with each
  // part's elements as they arrive, before the promise resolves with the whole array.
  function invoke(command, args, options) {
    const onItems = options && typeof options === 'object' ? options.onItems : undefined;
    return send('"command":' + stringify(String(command)), args, onItems);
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

// Puts value in place of every occurrence of name, changing text itself. The name must not be
// empty: find would match an empty one at every position and the loop would not end. A name that
// does not occur leaves the text as it was, with no error, so a placeholder renamed in the script
// but not in bridge_script shows up only when the page runs it.
void replace_all(std::string& text, const std::string& name, const std::string& value) {
  // The search goes on behind the inserted value, not inside it, so a value that happens to
  // contain its own placeholder is put in once and not expanded again and again.
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    // The rest of the text moves by value.size() - name.size(), which is why the loop steps on by
    // the new length. For example, the 12 characters of SOCKET_VALUE at position 100 replaced by a
    // value of 30 characters: what began at 112 now begins at 130, which is where the next search
    // starts.
    text.replace(at, name.size(), value);
  }
}
}  // namespace

// The calls below work one after another on the same text, so a value put in early is searched
// again for the later names and must not contain one of them. No placeholder is part of another
// (SOCKET_VALUE does not occur in SOCKET_NEXT_VALUE), and a new one must keep to that, or the
// shorter name would be replaced inside the longer. The values are written as JSON strings, which
// brings the quotes and the escapes; the gaps in the script therefore stand without quotes of
// their own.
std::string bridge_script(const std::string& media_base, const std::string& secret, const std::string& socket) {
  // A copy for each call: the constant keeps its gaps, so another call can fill in another secret
  // or socket.
  std::string script = kBridgeScript;
  // convertFileSrc puts this in front of the path after encoding each part between slashes
  // separately, so the slashes themselves survive: "/music/a b.mp3" splits into an empty part,
  // "music" and "a b.mp3", and joins again as "/music/a%20b.mp3". An absolute path brings its own
  // leading slash, so the base should end without one. The base must also be allowed as an image
  // and media source by content_security_policy, or the page gets an address it may not load.
  replace_all(script, "MEDIA_BASE_VALUE", json::to_compact(json::Json(media_base)));
  // The full address with its path, as AnswerSocket::address() gives it. An empty string counts as
  // false in the script: readFromSocket then resolves with NO_SOCKET at once and the answer is
  // read from the page scheme. The same happens when the connection fails before it opens, for
  // instance because the socket's origin is missing from the connect sources. Once it has opened
  // there is no way back to the scheme: the one-use token is sent straight away, so a close with
  // any code but 1000 rejects the command.
  replace_all(script, "SOCKET_VALUE", json::to_compact(json::Json(socket)));
  replace_all(script, "SOCKET_NEXT_VALUE", json::to_compact(json::Json(std::string(kAnswerSocketNext))));
  // The script uses the secret in three places: in each posted message, in the first text on the
  // socket, and in the header of a page scheme request. In the message it comes first, followed by
  // the command and its arguments: invoke('list', { n: 1 }) posts an object with "secret",
  // "command":"list" and "args":{"n":1}. Left-out arguments are sent as null for a command and as
  // {} for a shell call; binary arguments are not sent in the message, which then says only
  // "bytesPayload":true.
  replace_all(script, "SECRET_VALUE", json::to_compact(json::Json(secret)));
  // The token is appended directly, with no separator, so kBulkAnswerPath has to end where the
  // token begins. content_security_policy joins the same two constants for its connect sources;
  // building the address differently here would make the policy block the request. The answer
  // arrives in chunks that need not end at a line's end, so the script keeps the unfinished part:
  // "[1,2]\n[3" followed by ",4]\n" gives the lines [1,2] and [3,4], and the command resolves with
  // [1,2,3,4]. A single line is returned as it is, whatever its type.
  replace_all(script, "ANSWER_BASE_VALUE",
              json::to_compact(json::Json(std::string(kPageOrigin) + std::string(kBulkAnswerPath))));
  // answerRequest adds the secret under this name. It has to be a valid header name, as append
  // throws on others, and not one that browsers reserve for themselves, as those are dropped
  // without an error and the request would go out without the secret.
  replace_all(script, "ANSWER_HEADER_VALUE", json::to_compact(json::Json(kBulkAnswerHeader)));
  // From here on the text contains the secret, so it belongs in the page's script injection and
  // not in a log or a file.
  return script;
}

}  // namespace qv::shell
