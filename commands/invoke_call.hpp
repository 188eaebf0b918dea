#pragma once
// One call from the page as the shell delivers it: the command name, its arguments and the
// responder through which it is answered exactly once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/support/json.hpp"
#include "app/support/result.hpp"

namespace qv::commands {

// Sends the answer back to the page: a JSON text on success, the error text on rejection.
// Only the first answer is delivered; later ones are dropped.
class Responder {
 public:
  using Send = std::function<void(Result<std::string>)>;
  explicit Responder(Send send) : send_(std::move(send)) {}
  // A call dropped without an answer is rejected, so the page never waits forever.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Answers with a value (written as compact JSON) or with an error text.
  void respond(Result<json::Json> result);
  // Answers with a value already written as compact JSON text, or with an error text.
  void respond_text(Result<std::string> json_text);
  bool answered() const { return answered_.load(); }

 private:
  Send send_;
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
