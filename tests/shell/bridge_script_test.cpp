// The page's bridge script, run in a real JavaScript engine (JavaScriptCore) with a recording
// message channel: what it sends, and that no function the page can reach reveals the secret.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

#include "shell/bridge_script.hpp"

namespace qv::test {
namespace {

constexpr const char* kSecret = "S3cretOnlyTheBridgeKnowsAbcdefghijklmnop";

class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    js = jsc_context_new();
    run(R"(
      var window = globalThis;
      var sent = [];
      var replies = [];
      window.webkit = { messageHandlers: { quorvane: { postMessage(message) {
        sent.push(message);
        return Promise.resolve(replies.length ? replies.shift() : '{"ok":true,"value":null}');
      } } } };
      // Stand-ins for what the engine gives the page, as far as large answers use them.
      var clock = 0;
      window.performance = { now: () => clock };
      window.setTimeout = (f) => Promise.resolve().then(f);
      var frames = [];
      window.requestAnimationFrame = (f) => frames.push(f);
      class TextDecoder { decode(v) { return v === undefined ? '' : String.fromCharCode(...new Uint8Array(v)); } }
      const bytes = (text) => new Uint8Array([...text].map((c) => c.charCodeAt(0))).buffer;
      class Headers { constructor() { this.list = []; } append(name, value) { this.list.push(name + ': ' + value); } }
      class Request { constructor(url) { this.url = url; this.own = new Headers(); } get headers() { return this.own; } }
      class ReadableStreamDefaultReader {
        constructor(parts) { this.parts = parts; }
        read() { return Promise.resolve(this.parts.length ? { done: false, value: bytes(this.parts.shift()) } : { done: true }); }
      }
      class ReadableStream { constructor(parts) { this.parts = parts; } getReader() { return new ReadableStreamDefaultReader(this.parts); } }
      class Response { constructor(parts) { this.ok = true; this.stream = new ReadableStream(parts); } get body() { return this.stream; } }
      var fetched = [];
      var schemeParts = [];
      window.fetch = (request) => {
        fetched.push(request.url + ' ' + request.headers.list.join());
        return Promise.resolve(new Response(schemeParts));
      };
      class EventTarget {
        addEventListener(type, listener) { (this.listeners ||= {})[type] = listener; }
        fire(type, event) { this.listeners[type](event); }
      }
      class MessageEvent { constructor(data) { this.d = data; } get data() { return this.d; } }
      class CloseEvent { constructor(code) { this.c = code; } get code() { return this.c; } }
      var sockets = [];
      class WebSocket extends EventTarget {
        constructor(url) { super(); this.url = url; this.sent = []; sockets.push(this); }
        set binaryType(value) { this.type = value; }
        send(data) { this.sent.push(data); }
        close() {}
      }
      // The socket's side of one answer: opened or not, its lines, its close code.
      var serve = (socket, opened, lines, code) => {
        if (opened) socket.fire('open', {});
        for (const line of lines) socket.fire('message', new MessageEvent(bytes(line)));
        socket.fire('close', new CloseEvent(code));
      };
      Object.assign(window, { TextDecoder, Headers, Request, Response, ReadableStream, ReadableStreamDefaultReader,
                              EventTarget, MessageEvent, CloseEvent, WebSocket });)");
    run(shell::bridge_script("http://127.0.0.1:9/token", kSecret, "ws://127.0.0.1:9/answer"));
  }
  void TearDown() override { g_object_unref(js); }

  // Returns the code's last value as JavaScript turns it into text, so a number or an array comes
  // back as a string. Promise callbacks queued by a snippet have run by the time the next call
  // reads their effect, which is why the tests act in one call and read the outcome in another.
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(js, code.c_str(), -1);
    // A throw is reported as a failure without ending the test. The exception stays on the context
    // until cleared, so leaving it there would make later calls report it again.
    if (JSCException* e = jsc_context_get_exception(js)) {
      ADD_FAILURE() << jsc_exception_report(e) << "\n" << code.substr(0, 200);
      jsc_context_clear_exception(js);
    }
    char* text = jsc_value_to_string(value);
    std::string result = text ? text : "";
    g_free(text);
    g_object_unref(value);
    return result;
  }

  JSCContext* js = nullptr;
};

// The walk covers own properties, symbols and non-enumerable ones included, and collects each
// function's source text. Getters are skipped rather than called, and the visited set ends cycles.
// What listen and onDragDrop return exists only once they are called, so it is added by hand.
TEST_F(BridgeScript, NoReachableFunctionRevealsTheSecret) {
  // Every function reachable from window.quorvane, and the event entry point.
  std::string texts = run(R"(
    const seen = [];
    const visited = new Set();
    const visit = (value) => {
      if (visited.has(value)) return;
      visited.add(value);
      if (typeof value === 'function') seen.push(Function.prototype.toString.call(value));
      if (value && (typeof value === 'object' || typeof value === 'function')) {
        for (const key of Reflect.ownKeys(value)) {
          const d = Object.getOwnPropertyDescriptor(value, key);
          if (d && 'value' in d && d.value !== Object.prototype && d.value !== Function.prototype) visit(d.value);
        }
      }
    };
    visit(window.quorvane);
    visit(window.__quorvaneDispatch);
    seen.push(String(window.quorvane.listen('x', () => {})));
    seen.push(String(window.quorvane.shell.onDragDrop(() => {})));
    seen.length + '\n' + seen.join('\n'))");
  EXPECT_EQ(texts.find(kSecret), std::string::npos) << texts;
  // stoi stops at the line break, so this reads the count that heads the text. A walk that found
  // next to nothing would pass the search above without proving anything.
  EXPECT_GE(std::stoi(texts), 20);
  EXPECT_NE(texts.find("writeText"), std::string::npos);
}

// Serialising to JSON calls toJSON on each object it meets, so a hook on Object.prototype would
// see a message object that held the secret. Replacing JSON.stringify tries another way in: with
// no 'stringify' entry in the list, the bridge did not call the page's version.
TEST_F(BridgeScript, CallsCarryTheSecretOutOfTheReachOfPageHooks) {
  run(R"(
    var leaked = [];
    Object.prototype.toJSON = function () { leaked.push(Object.keys(this).join(',')); return this; };
    JSON.stringify = (value) => { leaked.push('stringify'); return '{}'; };
    window.quorvane.invoke('is_meeting_recording', { a: 1 });
    window.quorvane.shell.clipboard.writeText('hello');
    delete Object.prototype.toJSON;)");
  // The hook saw the arguments objects only, never the message around them.
  EXPECT_EQ(run("leaked.join(';')"), "a;text");
  EXPECT_EQ(run("sent[0]"), std::string(R"({"secret":")") + kSecret + R"(","command":"is_meeting_recording","args":{"a":1}})");
  EXPECT_EQ(run("sent[1]"), std::string(R"({"secret":")") + kSecret + R"(","shell":"clipboard.writeText","args":{"text":"hello"}})");
  // A bytes payload is marked, not sent.
  run("window.quorvane.invoke('x', new Uint8Array(2))");
  EXPECT_EQ(run("sent[2]"), std::string(R"({"secret":")") + kSecret + R"(","command":"x","bytesPayload":true})");
}

// The replies are taken in call order: the version, a refusal for Ctrl+Foo, an acceptance for F9.
// A refusal rejects with the plain error string, not an Error object, hence the typeof in the
// result.
TEST_F(BridgeScript, ShellFunctionsAnswerAndDeliverShortcutsAndDrops) {
  run(R"(
    var results = [];
    replies.push('{"ok":true,"value":"0.3.4"}', '{"ok":false,"error":"Unknown key Foo in the shortcut Ctrl+Foo"}',
                 '{"ok":true,"value":null}');
    window.quorvane.shell.app.getVersion().then((v) => results.push('version ' + v));
    window.quorvane.shell.globalShortcut.register('Ctrl+Foo', () => results.push('foo pressed'))
      .catch((e) => results.push('refused ' + typeof e + ' ' + e));
    window.quorvane.shell.globalShortcut.register('F9', (e) => results.push(e.shortcut + ' ' + e.state));)");
  // This is a separate call so that the registrations have settled first: the refused Ctrl+Foo
  // must have lost its handler by the time its event is dispatched.
  run(R"(
    window.__quorvaneDispatch('quorvane://global-shortcut', { shortcut: 'Ctrl+Foo', state: 'Pressed' });
    window.__quorvaneDispatch('quorvane://global-shortcut', { shortcut: 'F9', state: 'Pressed' });
    var stop = window.quorvane.shell.onDragDrop((e) => results.push(e.type + ' ' + e.paths.join(',')));
    window.__quorvaneDispatch('quorvane://drag-drop', { type: 'drop', paths: ['/a b.mp3'], position: { x: 1, y: 2 } });
    stop();
    window.__quorvaneDispatch('quorvane://drag-drop', { type: 'leave', paths: [], position: { x: 0, y: 0 } });)");
  EXPECT_EQ(run("results.join('|')"),
            "version 0.3.4|refused string Unknown key Foo in the shortcut Ctrl+Foo|F9 Pressed|drop /a b.mp3");
  EXPECT_EQ(run("sent.map((m) => JSON.parse(m).shell).join(',')"),
            "app.getVersion,globalShortcut.register,globalShortcut.register");
  // Frozen: the page cannot swap a function for its own.
  EXPECT_EQ(run("'use strict'; try { window.quorvane.shell.clipboard.writeText = null; 'changed' } catch (e) { 'frozen' }"),
            "frozen");
  EXPECT_EQ(run("typeof window.quorvane.shell.clipboard.readText"), "undefined");
}

// A large answer comes back as a `bulk` token in place of the value, and the bridge reads the
// content by that token. It turns to the scheme only if the socket never opened; once opened, a
// failure ends the call with an error, even when parts were already handed over.
TEST_F(BridgeScript, ReadsALargeAnswerFromTheSocketOrTheSchemeWhenTheSocketCannotBeOpened) {
  struct Case {
    const char* name;
    const char* socket;  // what the socket does with the answer's token
    const char* result;  // how the call ends, and what each part handed to onItems held
    bool fetched;
    const char* next;  // what the page said after its first message: a "next" per line handled
  };
  // In the first case '[1,2]' and '[3]' reach onItems as parts of 2 and 1, and the call resolves
  // with them joined. An object resolves as it stands, without onItems. Code 1000 is a normal
  // close, yet without any line it is still an error.
  const Case cases[] = {
      {"socket", "serve(s, true, ['[1,2]', '[3]'], 1000)", "resolved [1,2,3] parts 2,1", false, "|next|next"},
      {"socket, one whole value", "serve(s, true, ['{\"a\":1}'], 1000)", "resolved {\"a\":1} parts ", false, "|next"},
      {"socket not opened", "serve(s, false, [], 1006)", "resolved [1,2,3] parts 2,1", true, ""},
      {"socket broken off", "serve(s, true, ['[1,2]'], 1011)", "rejected The command answer could not be read parts 2", false,
       "|next"},
      {"socket closed without a line", "serve(s, true, [], 1000)", "rejected The command answer could not be read parts ", false,
       ""},
  };
  for (const Case& c : cases) {
    // The scheme's answer is cut in the middle of its second line, so the reader has to join '['
    // and '3]' before parsing.
    run(R"(
      var outcome = '';
      var parts = [];
      fetched = [];
      schemeParts = ['[1,2]\n[', '3]\n'];
      replies.push('{"ok":true,"bulk":"TOKEN1"}');
      window.quorvane.invoke('list_meetings', {}, { onItems: (items) => parts.push(items.length) })
        .then((v) => { outcome = 'resolved ' + JSON.stringify(v); }, (e) => { outcome = 'rejected ' + e; });)");
    // Sockets pile up over the cases, so the last one is this case's. It exists only once the bulk
    // reply has been handled, hence the separate call.
    run("var s = sockets[sockets.length - 1]; " + std::string(c.socket));
    EXPECT_EQ(run("outcome + ' parts ' + parts.join()"), c.result) << c.name;
    // The secret goes to the socket as its first message, and to the scheme in the request's header.
    EXPECT_EQ(run("s.url + ' ' + s.type + ' ' + s.sent.join('|')"),
              std::string("ws://127.0.0.1:9/answer arraybuffer ") + (std::string_view(c.socket).find("true") != std::string_view::npos
                                                                   ? std::string(kSecret) + " TOKEN1" : "") +
                  c.next)
        << c.name;
    EXPECT_EQ(run("fetched.join('|')"),
              c.fetched ? std::string("quorvane://localhost/.bridge/answer/TOKEN1 X-Quorvane-Bridge: ") + kSecret : "")
        << c.name;
  }
}

// Lines that arrive faster than the page handles them: the page handles them in arrival order
// until it has gone 50 ms without drawing, then leaves the rest for after the next frame; it
// says "next" for each line handled. A page that draws nothing is not waited for again.
TEST_F(BridgeScript, SocketLinesWaitForAFrameWhenHandlingThemKeepsThePageFromDrawing) {
  struct Step {
    const char* what;
    std::string code;
    const char* seen;  // the lines handled, how the call stands, how many "next" were said
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string arrive = "s.fire('open', {}); for (let i = 1; i <= 6; i += 1) s.fire('message', new MessageEvent(bytes('[' + i + ']')));";
  // splice empties each queue before its callbacks run, so a frame requested meanwhile waits for
  // the next draw. Frames go first: a zero-delay timer they set still fires in this step, while
  // longer timers stay queued.
  const std::string draw = "for (const f of frames.splice(0)) f(); for (const t of timers.splice(0)) if (t.ms === 0) t.f(); else timers.push(t);";
  // The requested frames are dropped unrun and the queued timers fire whatever their delay, which
  // ends the wait for a frame.
  const std::string no_frame = "frames.length = 0; for (const t of timers.splice(0)) t.f();";
  const Scenario scenarios[] = {
      {"drawing page",
       {{"six lines arrive, then the close", arrive + "s.fire('close', new CloseEvent(1000));", "1,2 pending 2"},
        {"a frame", draw, "1,2,3,4 pending 4"},
        {"another frame", draw, "1,2,3,4,5,6 resolved [1,2,3,4,5,6] 6"}}},
      {"hidden window",
       {{"six lines arrive", arrive, "1,2 pending 2"},
        {"the wait for a frame ends without one", no_frame, "1,2,3,4,5,6 pending 6"},
        {"the close", "s.fire('close', new CloseEvent(1000));", "1,2,3,4,5,6 resolved [1,2,3,4,5,6] 6"}}},
      {"broken off while lines wait",
       {{"six lines arrive", arrive, "1,2 pending 2"},
        {"the socket breaks off", "s.fire('close', new CloseEvent(1011));",
         "1,2 rejected The command answer could not be read 2"},
        {"a frame", draw, "1,2 rejected The command answer could not be read 2"}}},
  };
  for (const Scenario& scenario : scenarios) {
    // Timers are queued here, not run at once as in the fixture, so that each step decides when a
    // wait ends. Frames and clock are reset because the scenarios share one context.
    run(R"(
      var timers = [];
      window.setTimeout = (f, ms) => timers.push({ f, ms });
      frames.length = 0;
      clock = 0;
      var outcome = 'pending';
      var handled = [];
      replies.push('{"ok":true,"bulk":"TOKEN1"}');
      window.quorvane.invoke('list_meetings', {}, { onItems: (items) => { handled.push(items[0]); clock += 30; } })
        .then((v) => { outcome = 'resolved ' + JSON.stringify(v); }, (e) => { outcome = 'rejected ' + e; });)");
    run("var s = sockets[sockets.length - 1];");
    for (const Step& step : scenario.steps) {
      run(step.code);
      EXPECT_EQ(run("handled.join() + ' ' + outcome + ' ' + s.sent.filter((m) => m === 'next').length"), step.seen)
          << scenario.name << ": " << step.what;
    }
  }
}

}  // namespace
}  // namespace qv::test
