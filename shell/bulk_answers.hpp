#pragma once
// Command answers too large for the script-message reply. The reply then carries only a token,
// and the bridge reads the answer as a response of the page's own scheme (bulk bytes, parsed by
// the page's Response.json()). Each answer is served once, only to the bridge of the app's own
// page: the request must come from the window's web view while it shows the page, and carry the
// per-process secret in its header.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/answer_stream.hpp"

namespace qv::shell {

// Answers of at least this many bytes take the bulk path.
inline constexpr std::size_t kBulkAnswerBytes = 256 * 1024;
// A streamed answer's first part goes with the reply when it is at most this long.
inline constexpr std::size_t kBulkHeadBytes = 1024 * 1024;
// The page-scheme path under which answers are served, followed by the token.
inline constexpr std::string_view kBulkAnswerPath = "/.bridge/answer/";
// The request header that carries the bridge's secret.
inline constexpr const char* kBulkAnswerHeader = "X-Quorvane-Bridge";

// The same JSON text with every non-ASCII character written as a \uXXXX escape (a surrogate pair
// above U+FFFF). It reads as the same value, and the page holds pure ASCII text one byte a
// character where any other character makes its whole string two bytes a character. Text that is
// not valid UTF-8 is returned as it is.
std::string escape_non_ascii(std::string json_text);

// A whole JSON text (escaped), or an answer still being written (escaped as it is read).
using BulkAnswer = std::variant<std::string, std::shared_ptr<commands::AnswerStream>>;

class BulkAnswers {
 public:
  // Keeps the JSON text (non-ASCII escaped) and returns the token under which it is served.
  std::string put(std::string json_text);
  // Keeps an answer still being written; its token.
  std::string put(std::shared_ptr<commands::AnswerStream> stream);
  // The answer under the token, removed; none when unknown or already taken.
  std::optional<BulkAnswer> take(std::string_view token);
  // Drops every answer (the page was replaced: nobody will read them).
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, BulkAnswer, std::less<>> answers_;
  std::string keep(BulkAnswer answer);
};

// What the page scheme needs to serve an answer.
struct BulkAnswerRoute {
  BulkAnswers* answers = nullptr;
  std::string secret;
  // True when the web view is the window's view showing the app's own page.
  std::function<bool(WebKitWebView*)> own_page;
};

// Serves the request for `path` (which starts with kBulkAnswerPath): 403 for a request that is
// not the own page's bridge, 404 for an unknown token, else 200 with the JSON text (an answer
// still being written is sent as it is written, its length unknown).
void serve_bulk_answer(WebKitURISchemeRequest* request, std::string_view path, const BulkAnswerRoute& route);

}  // namespace qv::shell
