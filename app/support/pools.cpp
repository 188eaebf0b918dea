/*
 * Runs posted functions on worker threads, some kept for the pool's life and others started on
 * demand. Queue, counters and the stop flag share one mutex; wake_ tells workers of new tasks,
 * idle_ tells waiters that work or threads have ended. PoolTask adds a small state shared by its
 * creator and the queued closure, and whichever reaches it first runs the work.
 */
#include "app/support/pools.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace qv {

namespace {
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);
}

ThreadPool::ThreadPool(size_t min_threads, size_t max_threads, std::string_view name)
    : min_threads_(min_threads), max_threads_(std::max(max_threads, min_threads)), name_(name) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < min_threads_; ++i) {
    // Workers need mutex_ before they touch the queue, so none gets past that point until
    // permanent_ is complete.
    ++threads_;
    permanent_.emplace_back([this] { worker_loop(true); });
  }
}

// Queued tasks still run, because workers look at stopping_ only once the queue is empty. The
// joins come after the lock is released, since the workers need it to leave their loop.
ThreadPool::~ThreadPool() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Extra threads are detached; wait until they have left.
    idle_.wait(lock, [this] { return threads_ == permanent_.size(); });
  }
  for (auto& t : permanent_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // With 3 threads all busy and 1 task queued, 0 < 1 starts a thread; with a fourth thread free, 1
  // < 1 is false and a wake-up is enough.
  size_t free_threads = threads_ - busy_;
  if (free_threads < queue_.size() && threads_ < max_threads_) {
    // Counted before the thread runs, so the next post already sees it as free.
    ++threads_;
    std::thread([this] { worker_loop(false); }).detach();
  } else {
    wake_.notify_one();
  }
}

void ThreadPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void ThreadPool::worker_loop(bool permanent) {
  set_current_thread_name(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      if (permanent) {
        // A spurious wake-up does no harm: the loop checks the queue and stopping_ again.
        wake_.wait(lock);
      } else if (wake_.wait_for(lock, kIdleThreadLifetime) == std::cv_status::timeout && queue_.empty()) {
        break;
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    // Destroys what the task captured while the lock is free and before busy_ drops, so a
    // destructor may post and wait_idle covers it too.
    task = nullptr;
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
  if (!permanent) {
    --threads_;
    // Notified with the lock still held, so the pool's destructor cannot finish and take idle_
    // away during the call.
    idle_.notify_all();
  }
}

// The stage moves only from Waiting to Running to Done, under the mutex. Work that throws still
// reaches Done, so waiters are released.
struct PoolTask::State {
  std::mutex mutex;
  std::condition_variable done_signal;
  std::function<void()> work;
  enum class Stage { Waiting, Running, Done } stage = Stage::Waiting;

  // Runs the work unless someone else has started it; true when this call ran it.
  bool run_if_waiting() {
    {
      std::lock_guard lock(mutex);
      if (stage != Stage::Waiting) return false;
      stage = Stage::Running;
    }
    try {
      work();
    } catch (...) {
    }
    std::lock_guard lock(mutex);
    stage = Stage::Done;
    work = nullptr;
    done_signal.notify_all();
    return true;
  }
};

PoolTask::PoolTask(ThreadPool& pool, std::function<void()> work) : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  // The closure shares ownership of the state, so it may leave the queue after the PoolTask is
  // gone; it then finds the stage past Waiting and does nothing.
  pool.post([state = state_] { state->run_if_waiting(); });
}

PoolTask::~PoolTask() { wait(); }

// Can be called again once done, and then returns at once. The work must not call it on its own
// task, as Done would never come.
void PoolTask::wait() {
  if (!state_ || state_->run_if_waiting()) return;
  std::unique_lock lock(state_->mutex);
  state_->done_signal.wait(lock, [this] { return state_->stage == State::Stage::Done; });
}

ThreadPool& task_pool() {
  // Minimum and maximum are equal, so post() never adds threads here; the floor of 2 also covers
  // hardware_concurrency() returning 0.
  static ThreadPool* pool = new ThreadPool(std::max(2u, std::thread::hardware_concurrency()),
                                           std::max(2u, std::thread::hardware_concurrency()), "qv-task");
  return *pool;
}

ThreadPool& blocking_pool() {
  static ThreadPool* pool = new ThreadPool(0, 512, "qv-blocking");
  return *pool;
}

Status run_on_thread_with_stack(size_t stack_bytes, std::function<void()> work, std::string_view start_error) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return fail(std::string(start_error));
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  auto entry = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  // Passing the address of the local `work` is sound because the join below keeps this frame alive
  // until the thread ends.
  int started = pthread_create(&thread, &attributes, entry, &work);
  pthread_attr_destroy(&attributes);
  if (started != 0) return fail(std::string(start_error));
  pthread_join(thread, nullptr);
  return ok();
}

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  // The system refuses a longer name instead of cutting it.
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace qv
