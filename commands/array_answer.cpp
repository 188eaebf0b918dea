/*
 * Collects array batches and answers them either as one text or, past a size limit, as a stream of
 * lines. add() decides when to switch, and once stream_ is set, later batches go straight to it;
 * finish() then closes whichever form is in use, and the destructor does so if nobody did.
 */
#include "commands/array_answer.hpp"

#include <utility>

#include "app/support/log.hpp"

namespace qv::commands {

ArrayAnswer::ArrayAnswer(std::shared_ptr<Responder> responder) : responder_(std::move(responder)) {}

ArrayAnswer::~ArrayAnswer() {
  if (!finished_) finish(fail("The command ended without an answer"));
}

void ArrayAnswer::add(std::string&& batch) {
  if (finished_ || batch.size() <= 2) return;  // "[]" adds nothing
  if (stream_) {
    batch += '\n';
    stream_->add(std::move(batch));
    return;
  }
  // The closing bracket stays off until the end: "[1,2]" is kept as "[1,2", and adding "[3]" makes
  // it "[1,2,3".
  if (joined_.empty()) {
    batch.pop_back();
    joined_ = std::move(batch);
  } else {
    joined_ += ',';
    joined_.append(batch, 1, batch.size() - 2);
  }
  if (responder_ && responder_->streams() && joined_.size() >= responder_->stream_from()) {
    stream_ = std::make_shared<AnswerStream>();
    joined_ += "]\n";
    stream_->add(std::exchange(joined_, std::string()));
    responder_->respond_stream(stream_);
  }
}

void ArrayAnswer::finish(Status outcome) {
  if (finished_) return;
  finished_ = true;
  if (stream_) {
    if (outcome) {
      stream_->end();
    } else {
      // The page learns only that the answer broke off; the reason is kept here.
      log::error("quorvane::commands", "A command answer broke off while it was sent: {}", outcome.error());
      stream_->fail(std::move(outcome.error()));
    }
    return;
  }
  if (!responder_) return;
  if (!outcome) {
    responder_->respond_text(fail(std::move(outcome.error())));
    return;
  }
  responder_->respond_text(joined_.empty() ? std::string("[]") : std::move(joined_) + "]");
}

}  // namespace qv::commands
