#pragma once
// A value behind its own mutex. lock() waits; try_lock() gives up at once when busy.
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Lock lock() { return Lock(std::unique_lock(mutex_), value_); }
  std::optional<Lock> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Lock(std::move(lock), value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace qv
