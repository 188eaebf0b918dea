#include "commands/invoke_call.hpp"

namespace qv::commands {

Responder::~Responder() {
  if (!answered_.load()) respond(fail("The command ended without an answer"));
}

void Responder::respond(Result<json::Json> result) {
  if (answered_.exchange(true)) return;
  if (!send_) return;
  if (result) {
    send_(json::to_compact(*result));
  } else {
    send_(fail(std::move(result.error())));
  }
}

}  // namespace qv::commands
