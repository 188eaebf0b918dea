#include "shell/bridge_script.hpp"

#include "app/support/json.hpp"

namespace qv::shell {

// window.quorvane.invoke(command, args) -> Promise: resolves with the JSON answer, rejects with
//   the error text as a plain string.
// window.quorvane.listen(event, handler) -> function that stops listening; the handler gets
//   { event, payload }.
// window.quorvane.convertFileSrc(path) -> the address of a local file for <audio> and <img>.
namespace {
const char* const kBridgeScript = R"JS((() => {
  if (window.quorvane) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quorvane;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const listeners = new Map();

  function invoke(command, args) {
    if (!post) return Promise.reject('The command bridge is not available');
    let message;
    try {
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      message = JSON.stringify(bytes ? { secret: SECRET, command: String(command), bytesPayload: true }
                                     : { secret: SECRET, command: String(command), args: args === undefined ? null : args });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return post(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    }, (error) => {
      throw String(error && error.message ? error.message : error);
    });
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

  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  function convertFileSrc(path) {
    return MEDIA_BASE + String(path).split('/').map(encodeURIComponent).join('/');
  }

  Object.defineProperty(window, '__quorvaneDispatch', { value: dispatch });
  Object.defineProperty(window, 'quorvane', {
    value: Object.freeze({ invoke, listen, convertFileSrc }),
  });
})();)JS";
}  // namespace

std::string bridge_script(const std::string& media_base, const std::string& secret) {
  std::string script = kBridgeScript;
  for (auto [name, value] : {std::pair<std::string, const std::string*>{"MEDIA_BASE", &media_base},
                             std::pair<std::string, const std::string*>{"SECRET", &secret}}) {
    std::string literal = json::to_compact(json::Json(*value));
    for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at + literal.size())) {
      script.replace(at, name.size(), literal);
    }
  }
  return script;
}

}  // namespace qv::shell
