/*
 * Holds command answers under random tokens until a page request fetches them. A whole JSON text
 * is escaped to ASCII before it is stored, while a streamed answer is stored as a shared pointer.
 * The request handler checks the request's origin before it takes the answer out of the map, so a
 * refused request leaves the answer in place. Text goes out with its length known, a stream
 * without. One mutex guards the map, and the escaping runs outside it.
 */
#include "shell/bulk_answers.hpp"

#include <libsoup/soup.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "app/support/log.hpp"
#include "app/support/random.hpp"
#include "app/support/text.hpp"
#include "shell/answer_input_stream.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kTarget = "quorvane";

// The stream is only borrowed: the response takes its own reference and the caller still drops its
// own. A length of -1 means unknown.
void respond(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status, const char* reason,
             const char* type) {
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
}

// Takes over `body`, which must come from new: the bytes point into it without a copy, and it is
// deleted when their last reference goes, which may be after this function returns.
void finish(WebKitURISchemeRequest* request, std::string* body, int status, const char* reason, const char* type) {
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer text) { delete static_cast<std::string*>(text); }, body);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  respond(request, stream, length, status, reason, type);
  g_object_unref(stream);
}

void refuse(WebKitURISchemeRequest* request, int status, const char* reason) {
  finish(request, new std::string(reason), status, reason, "text/plain; charset=utf-8");
}

}  // namespace

namespace {

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The escape that stands for `c`, written at `to`; its length.
std::size_t write_escape(char32_t c, char* to) {
  // `to` needs room for 12 characters, and no terminator is written. Above U+FFFF a pair is
  // needed: U+1F600 less 0x10000 is 0xF600, whose upper bits give 0xD83D and whose lower ten give
  // 0xDE00.
  if (c < 0x10000) {
    fmt::format_to(to, "\\u{:04x}", static_cast<unsigned>(c));
    return 6;
  }
  c -= 0x10000;
  fmt::format_to(to, "\\u{:04x}\\u{:04x}", 0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF));
  return 12;
}

}  // namespace

std::string escape_non_ascii(std::string json_text) {
  // Nearly every answer is ASCII already: find the first other byte eight bytes at a time.
  const std::size_t size = json_text.size();
  std::size_t first = 0;
  for (std::uint64_t word = 0; first + 8 <= size; first += 8) {
    std::memcpy(&word, json_text.data() + first, 8);
    // A set top bit marks a non-ASCII byte among these eight; the byte loop below finds which one,
    // and also covers a tail shorter than eight.
    if (word & 0x8080808080808080ull) break;
  }
  while (first < size && is_ascii(json_text[first])) ++first;
  if (first == size) return json_text;

  // How much longer the text gets; text that is not UTF-8 is left for the page to replace.
  std::size_t extra = 0;
  for (std::size_t at = first; at < size;) {
    if (is_ascii(json_text[at])) {
      ++at;
      continue;
    }
    const std::size_t lead = at;
    const char32_t c = text::next_char(json_text, at);
    // A real U+FFFD takes three bytes in UTF-8, so one read from a single byte means malformed
    // text.
    if (c == 0xFFFD && at - lead == 1) return json_text;
    // An escape is longer than what it replaces: é grows from 2 bytes to 6, U+1F600 from 4 to 12.
    extra += (c < 0x10000 ? 6 : 12) - (at - lead);
  }
  // Rewritten in place from the end, so that a 70 MB answer is not held twice: the text usually
  // has that much spare room already. Outside its strings JSON text is ASCII, so every other
  // character sits in a string, where an escape stands for it.
  json_text.resize(size + extra);
  char* data = json_text.data();
  // The gap between `write` and `read` is the growth still to come, so writing never overtakes
  // unread text. For é in quotes, 4 bytes become 8: the closing quote moves from 3 to 7, the
  // escape fills 1 to 6, and both positions meet at `first`.
  std::size_t read = size, write = size + extra;
  while (read > first) {
    std::size_t run = read;
    while (run > first && is_ascii(data[run - 1])) --run;
    write -= read - run;
    std::memmove(data + write, data + run, read - run);
    read = run;
    if (read == first) break;
    std::size_t lead = read - 1;
    while ((static_cast<unsigned char>(data[lead]) & 0xC0) == 0x80) --lead;
    std::size_t at = lead;
    char escape[12];
    // Built aside, since its length decides where it starts.
    const std::size_t length = write_escape(text::next_char(std::string_view(data, read), at), escape);
    write -= length;
    std::memcpy(data + write, escape, length);
    read = lead;
  }
  return json_text;
}

std::string BulkAnswers::keep(BulkAnswer answer) {
  std::string token = random::random_chars(32, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(token, std::move(answer));
  return token;
}

std::string BulkAnswers::put(std::string json_text) { return keep(escape_non_ascii(std::move(json_text))); }

std::string BulkAnswers::put(std::shared_ptr<commands::AnswerStream> stream) { return keep(std::move(stream)); }

std::optional<BulkAnswer> BulkAnswers::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(token);
  if (it == answers_.end()) return std::nullopt;
  // Moved out and erased under one lock, so of two requests with the same token only one gets the
  // answer.
  BulkAnswer answer = std::move(it->second);
  answers_.erase(it);
  return answer;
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
  // A route without answers, a secret or a page check refuses every request; the null tests must
  // stay ahead of the comparisons that use the pointers.
  if (route.answers == nullptr || route.secret.empty() || !route.own_page || !route.own_page(view) ||
      secret == nullptr || route.secret != secret || method == nullptr || std::string_view(method) != "GET") {
    log::warn(kTarget, "A request for a command answer from outside the app's page script was refused");
    refuse(request, 403, "Forbidden");
    return;
  }
  // `path` must be at least as long as the prefix, or substr throws.
  auto answer = route.answers->take(path.substr(kBulkAnswerPath.size()));
  if (!answer) {
    refuse(request, 404, "Not Found");
    return;
  }
  constexpr const char* kJson = "application/json; charset=utf-8";
  if (auto* text = std::get_if<std::string>(&*answer)) {
    finish(request, new std::string(std::move(*text)), 200, "OK", kJson);
    return;
  }
  GInputStream* stream = answer_input_stream_new(std::get<std::shared_ptr<commands::AnswerStream>>(std::move(*answer)));
  respond(request, stream, -1, 200, "OK", kJson);
  g_object_unref(stream);
}

}  // namespace qv::shell
