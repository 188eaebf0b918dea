#pragma once
// A JSON array answer handed over in batches, each batch its own array text ("[a,b]").
//
// A small answer is joined and answered whole, as any answer. Once the batches reach the
// responder's stream size (and the responder can stream), the answer goes out as a stream
// while the rest is still being written, so that the page reads the first elements before the
// last are written: one line a batch, each line a JSON array of the next elements, the first
// line holding every element so far. The page joins the lines' elements into the one array.
#include <memory>
#include <string>

#include "app/support/result.hpp"
#include "commands/answer_stream.hpp"
#include "commands/invoke_call.hpp"

namespace qv::commands {

class ArrayAnswer {
 public:
  explicit ArrayAnswer(std::shared_ptr<Responder> responder);
  // A stream still open is broken off: the page is never left waiting for the rest.
  ~ArrayAnswer();
  ArrayAnswer(const ArrayAnswer&) = delete;
  ArrayAnswer& operator=(const ArrayAnswer&) = delete;

  void add(std::string&& batch);
  // The answer is complete, or failed with this text (a stream already sent then breaks off).
  void finish(Status outcome);

 private:
  std::shared_ptr<Responder> responder_;
  std::string joined_;  // "[a,b" while answered whole
  std::shared_ptr<AnswerStream> stream_;
  bool finished_ = false;
};

}  // namespace qv::commands
