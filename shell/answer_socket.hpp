#pragma once
// Large command answers over a loopback WebSocket: the bridge's fast way to read what
// BulkAnswers holds (the page scheme stays the way when the socket cannot be opened). Each line
// of an answer is one binary message, escaped as on the page scheme; the server closes with 1000
// after the last line, and with another code when the answer broke off or the request was
// refused. Only the app's own page is served: the server listens on 127.0.0.1 alone, refuses a
// handshake whose Origin is not the page's, and sends nothing until the first message, a text
// "SECRET TOKEN" with the per-process secret and the answer's one-use token, has been checked.
// After that the page sends only "next", once for each line it has handled: the server keeps no
// more than kAnswerSocketWindow lines ahead of the page (the engine would otherwise queue the
// whole answer for the page at once and hand it over before letting the page draw). Anything
// else the page sends closes the socket as refused.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/support/result.hpp"
#include "shell/bulk_answers.hpp"

namespace qv::shell {

// The path of the socket on its server.
inline constexpr const char* kAnswerSocketPath = "/answer";
// Close codes: the whole answer was sent; the request was refused; the answer broke off.
inline constexpr int kAnswerSocketDone = 1000;
inline constexpr int kAnswerSocketRefused = 1008;
inline constexpr int kAnswerSocketBroken = 1011;
// How many lines the server sends ahead of the page's "next", and the page's word for a line handled.
inline constexpr int kAnswerSocketWindow = 8;
inline constexpr std::string_view kAnswerSocketNext = "next";

class AnswerSocket {
 public:
  // Listens on a free port of 127.0.0.1 (the calling thread's main context serves it).
  // `page_origin` is the Origin the page's requests carry.
  static Result<std::unique_ptr<AnswerSocket>> start(BulkAnswers& answers, std::string secret,
                                                     std::string page_origin);
  ~AnswerSocket();
  AnswerSocket(const AnswerSocket&) = delete;
  AnswerSocket& operator=(const AnswerSocket&) = delete;

  // "ws://127.0.0.1:PORT": what the page's content security policy lets it connect to.
  const std::string& origin() const { return origin_; }
  // The socket's address, origin() followed by kAnswerSocketPath.
  std::string address() const;
  // How many answers it has sent whole.
  std::size_t answers_sent() const;

  struct State;

 private:
  AnswerSocket() = default;
  std::shared_ptr<State> state_;
  std::string origin_;
};

}  // namespace qv::shell
