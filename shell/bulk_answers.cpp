#include "shell/bulk_answers.hpp"

#include <libsoup/soup.h>

#include "app/support/log.hpp"
#include "app/support/random.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kTarget = "quorvane";

void finish(WebKitURISchemeRequest* request, std::string* body, int status, const char* reason, const char* type) {
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer text) { delete static_cast<std::string*>(text); }, body);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Content-Type", type);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void refuse(WebKitURISchemeRequest* request, int status, const char* reason) {
  finish(request, new std::string(reason), status, reason, "text/plain; charset=utf-8");
}

}  // namespace

std::string BulkAnswers::put(std::string json_text) {
  std::string token = random::random_chars(32, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(token, std::move(json_text));
  return token;
}

std::optional<std::string> BulkAnswers::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(token);
  if (it == answers_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  answers_.erase(it);
  return text;
}

void BulkAnswers::clear() {
  std::lock_guard lock(mutex_);
  answers_.clear();
}

std::size_t BulkAnswers::size() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

void serve_bulk_answer(WebKitURISchemeRequest* request, std::string_view path, const BulkAnswerRoute& route) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* secret = headers ? soup_message_headers_get_one(headers, kBulkAnswerHeader) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (route.answers == nullptr || route.secret.empty() || !route.own_page || !route.own_page(view) ||
      secret == nullptr || route.secret != secret || method == nullptr || std::string_view(method) != "GET") {
    log::warn(kTarget, "A request for a command answer from outside the app's page script was refused");
    refuse(request, 403, "Forbidden");
    return;
  }
  auto text = route.answers->take(path.substr(kBulkAnswerPath.size()));
  if (!text) {
    refuse(request, 404, "Not Found");
    return;
  }
  finish(request, new std::string(std::move(*text)), 200, "OK", "application/json; charset=utf-8");
}

}  // namespace qv::shell
