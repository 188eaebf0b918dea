#pragma once
// A bounded multi-producer, single-consumer queue whose senders never wait: a send into a full
// queue is refused, and a send after the receiver has gone is refused as closed. The receiver
// sees the queue closed once every sender is gone and nothing is left in it. Every item keeps the
// moment it was sent.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace qv {

template <class T>
class BoundedChannel {
 public:
  static constexpr std::size_t kCapacity = 256;
  enum class Sent { Accepted, Full, Closed };
  enum class Received { Chunk, Timeout, Closed };

  using Clock = std::chrono::steady_clock;

  Sent try_send(T&& item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return Sent::Closed;
      if (queue_.size() >= kCapacity) return Sent::Full;
      queue_.push_back(Entry{std::move(item), Clock::now()});
    }
    ready_.notify_one();
    return Sent::Accepted;
  }

  template <class WaitClock, class Duration>
  Received receive_until(std::chrono::time_point<WaitClock, Duration> deadline, T& out) {
    Clock::time_point sent;
    return receive_until(deadline, out, sent);
  }

  // The same, also telling when the item was sent.
  template <class WaitClock, class Duration>
  Received receive_until(std::chrono::time_point<WaitClock, Duration> deadline, T& out, Clock::time_point& sent) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || senders_ == 0 || woken_; });
    woken_ = false;
    if (!queue_.empty()) sent = queue_.front().sent;
    return take(out);
  }

  Received try_receive(T& out) {
    std::lock_guard lock(mutex_);
    return take(out);
  }

  // The same, also telling when the item was sent.
  Received try_receive(T& out, Clock::time_point& sent) {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) sent = queue_.front().sent;
    return take(out);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_all();
  }
  // Ends a waiting receive_until early (it answers Timeout when nothing is queued); a wake that
  // finds no receiver waiting ends its next wait at once.
  void wake_receiver() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    ready_.notify_all();
  }
  // The receiver is gone: later sends are refused and what is queued is dropped.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
  }

 private:
  struct Entry {
    T item;
    Clock::time_point sent;
  };

  Received take(T& out) {
    if (!queue_.empty()) {
      out = std::move(queue_.front().item);
      queue_.pop_front();
      return Received::Chunk;
    }
    return senders_ == 0 ? Received::Closed : Received::Timeout;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> queue_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  bool woken_ = false;
};

// One sending end of a channel. Copies share the end; the channel closes for the receiver when
// the last copy of every sender is gone.
template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<BoundedChannel<T>> channel) {
    channel->add_sender();
    handle_ = std::shared_ptr<Handle>(new Handle{std::move(channel)});
  }
  typename BoundedChannel<T>::Sent try_send(T&& item) const { return handle_->channel->try_send(std::move(item)); }

 private:
  struct Handle {
    std::shared_ptr<BoundedChannel<T>> channel;
    ~Handle() { channel->drop_sender(); }
  };
  std::shared_ptr<Handle> handle_;
};

}  // namespace qv
