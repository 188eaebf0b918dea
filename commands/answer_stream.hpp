#pragma once
// An answer sent while it is still being written: the command's thread adds pieces, the shell
// takes them in order as the page reads. Nothing is held back: a piece can be taken as soon as
// it is added, and the writer never waits for the reader.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qv::commands {

class AnswerStream {
 public:
  // Writer side. After end() or fail() nothing more is added.
  void add(std::string piece);
  void end();
  // The answer broke off: the reader gets the error after the pieces already added.
  void fail(std::string error);

  struct Next {
    enum class Kind { Piece, Pending, End, Failed } kind;
    // The piece, or the error text.
    std::string text;
  };
  // Reader side: the next piece, the end, the failure, or Pending when the writer has not got
  // that far; `wake` is then kept and called once (on the writer's thread) when it has.
  Next next(std::function<void()> wake);
  // The first piece not yet taken, when there is one of at most `max_bytes` (taken); else none,
  // and the piece stays for next().
  std::optional<std::string> take_front(std::size_t max_bytes);

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
  std::string error_;
  bool failed_ = false;
  std::function<void()> wake_;
  void wake_reader(std::unique_lock<std::mutex>& lock);
};

}  // namespace qv::commands
