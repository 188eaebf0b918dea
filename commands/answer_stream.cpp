/*
 * Passes answer pieces from a writer to a reader through a queue guarded by one mutex. A reader
 * that finds nothing leaves a callback, which the next add(), end() or fail() takes and calls.
 * Whichever of end() and fail() comes first is final, and it is reported once the queue is empty.
 */
#include "commands/answer_stream.hpp"

#include <utility>

namespace qv::commands {

void AnswerStream::wake_reader(std::unique_lock<std::mutex>& lock) {
  // Emptying wake_ makes the callback run once. The lock is released first because the callback
  // may call next(), which locks the same mutex.
  auto wake = std::exchange(wake_, nullptr);
  lock.unlock();
  if (wake) wake();
}

void AnswerStream::add(std::string piece) {
  std::unique_lock lock(mutex_);
  if (ended_ || failed_ || piece.empty()) return;
  pieces_.push_back(std::move(piece));
  wake_reader(lock);
}

void AnswerStream::end() {
  std::unique_lock lock(mutex_);
  if (ended_ || failed_) return;
  ended_ = true;
  wake_reader(lock);
}

void AnswerStream::fail(std::string error) {
  std::unique_lock lock(mutex_);
  if (ended_ || failed_) return;
  failed_ = true;
  error_ = std::move(error);
  wake_reader(lock);
}

AnswerStream::Next AnswerStream::next(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (!pieces_.empty()) {
    Next next{Next::Kind::Piece, std::move(pieces_.front())};
    pieces_.pop_front();
    return next;
  }
  if (failed_) return {Next::Kind::Failed, error_};
  if (ended_) return {Next::Kind::End, {}};
  wake_ = std::move(wake);
  return {Next::Kind::Pending, {}};
}

std::optional<std::string> AnswerStream::take_front(std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (pieces_.empty() || pieces_.front().size() > max_bytes) return std::nullopt;
  std::string piece = std::move(pieces_.front());
  pieces_.pop_front();
  return piece;
}

}  // namespace qv::commands
