/*
 * Answers GET and HEAD requests for local files over a loopback HTTP server. MediaServer::start
 * fills the heap-held State, installs one handler and listens; each request then passes through
 * handle, which keeps exceptions out of libsoup, to respond. That function checks the method, the
 * token prefix and the asset scope in turn before it maps the file, then sends the whole file or
 * one byte range. The handler keeps a bare pointer to State, so the destructor disconnects the
 * server while State is still alive.
 */
#include "shell/media_server.hpp"

#include <libsoup/soup.h>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "app/support/random.hpp"
#include "shell/byte_range.hpp"
#include "shell/callback_guard.hpp"
#include "shell/loopback_server.hpp"
#include "shell/page_schemes.hpp"

namespace qv::shell {

// The scope is borrowed; server is an owned reference that the MediaServer destructor releases.
struct MediaServer::State {
  SoupServer* server = nullptr;
  const AssetScope* scope = nullptr;
  std::string token;
};

namespace {

void answer_status(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "", 0);
}

void respond(SoupServerMessage* msg, gpointer data) {
  auto* state = static_cast<MediaServer::State*>(data);
  const char* method = soup_server_message_get_method(msg);
  bool head = std::string_view(method) == "HEAD";
  if (std::string_view(method) != "GET" && !head) {
    answer_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    return;
  }
  // The path as sent, still percent-encoded: "/<token>/<encoded file path>".
  std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
  std::string prefix = "/" + state->token + "/";
  if (path.rfind(prefix, 0) != 0) {
    answer_status(msg, SOUP_STATUS_NOT_FOUND);
    return;
  }
  // Decoding starts at the slash that closes the prefix, which becomes the root of an absolute
  // path: with the prefix "/tok/", "/tok/home/a.mp3" gives "/home/a.mp3". A broken escape or an
  // encoded zero byte gives null.
  char* decoded = g_uri_unescape_string(path.c_str() + prefix.size() - 1, nullptr);
  if (decoded == nullptr) {
    answer_status(msg, SOUP_STATUS_FORBIDDEN);
    return;
  }
  std::string requested = decoded;
  g_free(decoded);
  auto file = state->scope->resolve(requested);
  if (!file) {
    log::warn("quorvane", "Asset request refused ({}): {}", file.error(), requested);
    answer_status(msg, SOUP_STATUS_FORBIDDEN);
    return;
  }
  GError* error = nullptr;
  GMappedFile* mapped = g_mapped_file_new(file->c_str(), FALSE, &error);
  if (mapped == nullptr) {
    g_clear_error(&error);
    answer_status(msg, SOUP_STATUS_NOT_FOUND);
    return;
  }
  // The bytes keep their own reference to the mapping, so ours can be dropped at once.
  GBytes* all = g_mapped_file_get_bytes(mapped);
  g_mapped_file_unref(mapped);
  const std::uint64_t size = g_bytes_get_size(all);
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(response, "Accept-Ranges", "bytes");
  soup_message_headers_replace(response, "Cache-Control", "no-store");
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  // Copied, because the header's text belongs to the request and goes when Range is removed below.
  std::optional<std::string> range_header;
  if (const char* range_text = soup_message_headers_get_one(request, "Range")) range_header = range_text;
  // The answer below is the whole answer: libsoup would otherwise turn a 200 into its own
  // partial or multipart reply while the length declared here stays that of the whole file.
  soup_message_headers_remove(request, "Range");
  RangeAnswer answer = answer_range(range_header, size, 0);
  if (answer.outcome == RangeOutcome::Unsatisfiable) {
    g_bytes_unref(all);
    soup_message_headers_replace(response, "Content-Range", fmt::format("bytes */{}", size).c_str());
    answer_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
    return;
  }
  GBytes* body = all;
  if (answer.outcome == RangeOutcome::Partial) {
    // Both ends are inclusive: first 0 and last 99 of a 1000-byte file make 100 bytes and the
    // header "bytes 0-99/1000".
    std::uint64_t length = answer.range.last - answer.range.first + 1;
    body = g_bytes_new_from_bytes(all, answer.range.first, length);
    g_bytes_unref(all);
    soup_message_headers_replace(
        response, "Content-Range",
        fmt::format("bytes {}-{}/{}", answer.range.first, answer.range.last, size).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  soup_message_headers_set_content_type(response, media_type_for(file->string()).c_str(), nullptr);
  // HEAD gets the same status and headers as GET, so the length is declared below even though no
  // body is attached.
  if (!head) soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
  soup_message_headers_set_content_length(response, g_bytes_get_size(body));
  g_bytes_unref(body);
}

void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  // A true result means that respond threw; the request then still gets an answer.
  if (guarded("Serving a local audio file", [&] { respond(msg, data); })) {
    answer_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
  }
}

}  // namespace

Result<std::unique_ptr<MediaServer>> MediaServer::start(const AssetScope& scope) {
  std::unique_ptr<MediaServer> server(new MediaServer());
  server->state_ = std::make_unique<State>();
  State& state = *server->state_;
  state.scope = &scope;
  state.token = random::random_chars(32, "abcdefghijklmnopqrstuvwxyz0123456789");
  state.server = soup_server_new("server-header", "", nullptr);
  soup_server_add_handler(state.server, nullptr, handle, &state, nullptr);
  auto port = listen_on_loopback(state.server, "the local media server");
  // Returning here destroys the half-built server, whose destructor releases the libsoup object.
  if (!port) return std::unexpected(port.error());
  server->origin_ = fmt::format("http://127.0.0.1:{}", *port);
  server->base_ = fmt::format("{}/{}", server->origin_, state.token);
  return server;
}

MediaServer::~MediaServer() {
  if (state_ && state_->server) {
    soup_server_disconnect(state_->server);
    g_object_unref(state_->server);
  }
}

}  // namespace qv::shell
