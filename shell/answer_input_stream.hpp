#pragma once
// A GInputStream over an answer still being written, for the page scheme to serve: each piece is
// read as it arrives, with non-ASCII escaped as in every large answer. A broken-off answer ends
// the stream with an error, so the page's read fails instead of taking half an answer.
#include <gio/gio.h>

#include <memory>

#include "commands/answer_stream.hpp"

namespace qv::shell {

// A new reference.
GInputStream* answer_input_stream_new(std::shared_ptr<commands::AnswerStream> answer);

}  // namespace qv::shell
