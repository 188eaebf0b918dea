/*
 * Sends at most one answer per call: the first respond method to set answered_ wins, later ones do
 * nothing, and the destructor answers with an error if none ran.
 */
#include "commands/invoke_call.hpp"

namespace qv::commands {

Responder::~Responder() {
  if (!answered_.load()) respond(fail("The command ended without an answer"));
}

void Responder::respond(Result<json::Json> result) {
  // The atomic exchange lets just one of several threads through.
  if (answered_.exchange(true)) return;
  if (!send_) return;
  if (result) {
    send_(json::to_compact(*result));
  } else {
    send_(fail(std::move(result.error())));
  }
}

void Responder::respond_text(Result<std::string> json_text) {
  if (answered_.exchange(true)) return;
  if (send_) send_(std::move(json_text));
}

void Responder::respond_stream(std::shared_ptr<AnswerStream> stream) {
  if (answered_.exchange(true)) return;
  if (send_stream_) send_stream_(std::move(stream));
}

}  // namespace qv::commands
