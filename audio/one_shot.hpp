#pragma once
// A one-message channel between two threads: the receiver waits with a deadline; a sender that
// goes away without sending closes it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace qv {

template <class T>
class OneShot {
 public:
  enum class Wait { Received, TimedOut, Closed };

  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_ || closed_) return;
      value_ = std::move(value);
    }
    ready_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // Waits until a message, the closing of the sender, or the deadline.
  Wait wait_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return value_.has_value() || closed_; });
    if (value_) {
      out = value_;
      return Wait::Received;
    }
    return closed_ ? Wait::Closed : Wait::TimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace qv
