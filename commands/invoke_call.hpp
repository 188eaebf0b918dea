#pragma once
// One call from the page as the shell delivers it: the command name, its arguments and the
// responder through which it is answered exactly once.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/support/json.hpp"
#include "app/support/result.hpp"
#include "commands/answer_stream.hpp"

namespace qv::commands {

// Sends the answer back to the page: a JSON text on success, the error text on rejection.
// Only the first answer is delivered; later ones are dropped.
class Responder {
 public:
  using Send = std::function<void(Result<std::string>)>;
  using SendStream = std::function<void(std::shared_ptr<AnswerStream>)>;
  explicit Responder(Send send) : send_(std::move(send)) {}
  // A responder that can also send an answer while it is written: a JSON array answer of at
  // least `stream_from` bytes goes out through `send_stream` (see ArrayAnswer).
  Responder(Send send, SendStream send_stream, std::size_t stream_from)
      : send_(std::move(send)), send_stream_(std::move(send_stream)), stream_from_(stream_from) {}
  // A call dropped without an answer is rejected, so the page never waits forever.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Answers with a value (written as compact JSON) or with an error text.
  void respond(Result<json::Json> result);
  // Answers with a value already written as compact JSON text, or with an error text.
  void respond_text(Result<std::string> json_text);
  // Answers with a stream of pieces (only when streams() is true).
  void respond_stream(std::shared_ptr<AnswerStream> stream);
  bool streams() const { return static_cast<bool>(send_stream_); }
  std::size_t stream_from() const { return stream_from_; }
  bool answered() const { return answered_.load(); }

 private:
  Send send_;
  SendStream send_stream_;
  std::size_t stream_from_ = 0;
  std::atomic<bool> answered_{false};
};

struct InvokeCall {
  std::string command;
  // Normally one JSON object of named arguments; anything else reads every key as absent.
  json::Json arguments = json::Json::object();
  // The call carried raw bytes instead of JSON: no argument can be read from it.
  bool bytes_payload = false;
  std::shared_ptr<Responder> responder;
};

}  // namespace qv::commands
