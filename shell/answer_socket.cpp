#include "shell/answer_socket.hpp"

#include <libsoup/soup.h>

#include <fmt/format.h>

#include <set>
#include <utility>

#include "app/support/log.hpp"
#include "shell/callback_guard.hpp"
#include "shell/loopback_server.hpp"

namespace qv::shell {

namespace {
constexpr std::string_view kTarget = "quorvane";
}  // namespace

struct AnswerSocket::State : std::enable_shared_from_this<AnswerSocket::State> {
  SoupServer* server = nullptr;
  BulkAnswers* answers = nullptr;
  std::string secret;
  GMainContext* context = nullptr;
  std::set<SoupWebsocketConnection*> open;  // closed when the server stops
  std::size_t sent = 0;
};

namespace {

using Next = commands::AnswerStream::Next;

// One connection: refused, or serving one answer.
struct Serving {
  std::weak_ptr<AnswerSocket::State> state;
  SoupWebsocketConnection* connection = nullptr;  // referenced
  bool asked = false;
  std::shared_ptr<commands::AnswerStream> stream;
  std::string partial;  // the start of a line whose end has not come yet
  int ahead = 0;        // lines sent that the page has not yet said it handled
  ~Serving() { g_object_unref(connection); }
};
using ServingPtr = std::shared_ptr<Serving>;

void send_line(Serving& serving, std::string line) {
  if (line.empty()) return;
  line = escape_non_ascii(std::move(line));
  soup_websocket_connection_send_binary(serving.connection, line.data(), line.size());
  ++serving.ahead;
}

// Sends each line the piece completes (a piece is usually exactly one line).
void send_piece(Serving& serving, std::string piece) {
  std::size_t from = 0;
  for (auto at = piece.find('\n'); at != std::string::npos; at = piece.find('\n', from)) {
    if (serving.partial.empty() && from == 0 && at + 1 == piece.size()) {
      piece.pop_back();
      send_line(serving, std::move(piece));
      return;
    }
    serving.partial.append(piece, from, at - from);
    send_line(serving, std::exchange(serving.partial, std::string()));
    from = at + 1;
  }
  serving.partial.append(piece, from);
}

void pump(const ServingPtr& serving);

gboolean pump_again(gpointer data) {
  guarded("Sending a command answer", [&] { pump(*static_cast<ServingPtr*>(data)); });
  return G_SOURCE_REMOVE;
}

// Sends the lines the writer has added so far, as far as the page's window allows; closes
// after the last one. Until the writer (or the page's "next") wakes it, the stream holds the
// serving (and the serving the stream): closing the connection drops the stream and so breaks
// the circle.
void pump(const ServingPtr& serving) {
  auto state = serving->state.lock();
  if (!serving->stream || !state ||
      soup_websocket_connection_get_state(serving->connection) != SOUP_WEBSOCKET_STATE_OPEN) {
    return;
  }
  while (serving->ahead < kAnswerSocketWindow) {
    Next next = serving->stream->next([serving, context = state->context] {
      g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, pump_again, new ServingPtr(serving),
                                 [](gpointer data) { delete static_cast<ServingPtr*>(data); });
    });
    switch (next.kind) {
      case Next::Kind::Piece:
        send_piece(*serving, std::move(next.text));
        continue;
      case Next::Kind::Pending:
        return;
      case Next::Kind::End:
        send_line(*serving, std::exchange(serving->partial, std::string()));
        serving->stream.reset();
        ++state->sent;
        soup_websocket_connection_close(serving->connection, kAnswerSocketDone, nullptr);
        return;
      case Next::Kind::Failed:
        serving->stream.reset();
        soup_websocket_connection_close(serving->connection, kAnswerSocketBroken, nullptr);
        return;
    }
  }
}

void refuse(SoupWebsocketConnection* connection) {
  log::warn(kTarget, "A request for a command answer from outside the app's page script was refused");
  soup_websocket_connection_close(connection, kAnswerSocketRefused, nullptr);
}

// The page's first message, "SECRET TOKEN", then a "next" for each line it has handled.
void on_message(SoupWebsocketConnection* connection, gint type, GBytes* message, gpointer data) {
  const ServingPtr serving = *static_cast<ServingPtr*>(data);
  guarded("Serving a command answer", [&] {
    // What arrives after the server has closed (the page's word for the last line) is dropped.
    if (soup_websocket_connection_get_state(connection) != SOUP_WEBSOCKET_STATE_OPEN) return;
    auto state = serving->state.lock();
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    const std::string_view text(bytes ? bytes : "", bytes ? size : 0);
    if (serving->asked && state && serving->stream && type == SOUP_WEBSOCKET_DATA_TEXT &&
        text == kAnswerSocketNext && serving->ahead > 0) {
      --serving->ahead;
      pump(serving);
      return;
    }
    if (serving->asked || !state) {
      refuse(connection);
      return;
    }
    serving->asked = true;
    const auto space = text.find(' ');
    if (type != SOUP_WEBSOCKET_DATA_TEXT || space == std::string_view::npos || state->secret.empty() ||
        text.substr(0, space) != state->secret) {
      refuse(connection);
      return;
    }
    auto answer = state->answers->take(text.substr(space + 1));
    if (!answer) {
      soup_websocket_connection_close(connection, kAnswerSocketRefused, nullptr);
      return;
    }
    if (auto* whole = std::get_if<std::string>(&*answer)) {
      // Kept escaped already, and one line.
      soup_websocket_connection_send_binary(connection, whole->data(), whole->size());
      ++state->sent;
      soup_websocket_connection_close(connection, kAnswerSocketDone, nullptr);
      return;
    }
    serving->stream = std::get<std::shared_ptr<commands::AnswerStream>>(std::move(*answer));
    pump(serving);
  });
}

void on_closed(SoupWebsocketConnection* connection, gpointer data) {
  const ServingPtr serving = *static_cast<ServingPtr*>(data);
  if (auto state = serving->state.lock()) state->open.erase(connection);
  serving->stream.reset();
  g_signal_handlers_disconnect_matched(connection, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
}

bool loopback(GSocketAddress* address) {
  return address != nullptr && G_IS_INET_SOCKET_ADDRESS(address) &&
         g_inet_address_get_is_loopback(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
}

void on_connection(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* connection,
                   gpointer data) {
  auto* state = static_cast<AnswerSocket::State*>(data);
  auto serving = std::make_shared<Serving>();
  serving->state = state->weak_from_this();
  serving->connection = static_cast<SoupWebsocketConnection*>(g_object_ref(connection));
  auto forget = [](gpointer p, GClosure*) { delete static_cast<ServingPtr*>(p); };
  g_signal_connect_data(connection, "message", G_CALLBACK(on_message), new ServingPtr(serving), forget,
                        GConnectFlags{});
  g_signal_connect_data(connection, "closed", G_CALLBACK(on_closed), new ServingPtr(serving), forget,
                        GConnectFlags{});
  state->open.insert(connection);
  if (!loopback(soup_server_message_get_remote_address(msg))) refuse(connection);
}

}  // namespace

Result<std::unique_ptr<AnswerSocket>> AnswerSocket::start(BulkAnswers& answers, std::string secret,
                                                          std::string page_origin) {
  if (secret.empty()) return fail("the answer socket needs a secret");
  std::unique_ptr<AnswerSocket> socket(new AnswerSocket());
  socket->state_ = std::make_shared<State>();
  State& state = *socket->state_;
  state.answers = &answers;
  state.secret = std::move(secret);
  state.context = g_main_context_get_thread_default();
  if (state.context == nullptr) state.context = g_main_context_default();
  state.server = soup_server_new("server-header", "", nullptr);
  // Compressing 70 MB of text would cost more than it saves on loopback.
  soup_server_remove_websocket_extension(state.server, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
  // libsoup refuses a handshake whose Origin header is missing or not exactly this one.
  soup_server_add_websocket_handler(state.server, kAnswerSocketPath, page_origin.c_str(), nullptr, on_connection,
                                    &state, nullptr);
  auto port = listen_on_loopback(state.server, "the answer socket");
  if (!port) return std::unexpected(port.error());
  socket->origin_ = fmt::format("ws://127.0.0.1:{}", *port);
  return socket;
}

std::string AnswerSocket::address() const { return origin_ + kAnswerSocketPath; }

std::size_t AnswerSocket::answers_sent() const { return state_->sent; }

AnswerSocket::~AnswerSocket() {
  if (!state_ || !state_->server) return;
  soup_server_disconnect(state_->server);
  for (auto* connection : std::set(state_->open)) {
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }
  g_object_unref(state_->server);
}

}  // namespace qv::shell
