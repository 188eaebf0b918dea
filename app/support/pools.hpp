#pragma once
// The one thread pool pair of the process:
// - task_pool(): a fixed number of workers for short asynchronous tasks;
// - blocking_pool(): grows a thread per waiting task (up to a limit) for bodies that block
//   (database, files, capture, inference); idle threads end after a while.
// And named threads: names are cut to the 15 bytes the platform allows, keeping the start.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

class ThreadPool {
 public:
  // min_threads stay for the pool's life; up to max_threads run when tasks wait.
  ThreadPool(size_t min_threads, size_t max_threads, std::string_view name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> task);
  // Waits until every posted task has finished. For tests and shutdown.
  void wait_idle();

 private:
  void worker_loop(bool permanent);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t min_threads_, max_threads_;
  size_t threads_ = 0, busy_ = 0;
  bool stopping_ = false;
  std::string name_;
  std::vector<std::thread> permanent_;
};

// Work handed to a pool that its creator waits for later. A pool thread may take it up; if none
// has when wait() is called, the caller runs it itself, so waiting never needs a free thread.
// The destructor waits too.
class PoolTask {
 public:
  PoolTask(ThreadPool& pool, std::function<void()> work);
  ~PoolTask();
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;
  void wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

ThreadPool& task_pool();
ThreadPool& blocking_pool();

void set_current_thread_name(std::string_view name);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. Fails with
// `start_error` when the thread cannot be made.
Status run_on_thread_with_stack(size_t stack_bytes, std::function<void()> work, std::string_view start_error);

}  // namespace qv
