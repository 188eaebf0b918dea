#pragma once
// A piece of work handed to the main loop by another thread, which waits for it. The work may
// use the caller's locals by reference: when the wait gives up (the loop has ended, or is held
// up too long) the work is withdrawn and never runs later; once it has started, the caller
// waits until it has finished. So the work never runs after its caller returned.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qv::shell {

// `post` hands a closure to the main loop (it may run it later, or never). Returns true when
// the work ran, false when it was withdrawn after `patience`.
inline bool run_and_wait(const std::function<void(std::function<void()>)>& post, const std::function<void()>& work,
                         std::chrono::milliseconds patience) {
  enum class Stage { Waiting, Running, Done, Withdrawn };
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::Waiting;
  };
  auto shared = std::make_shared<Shared>();
  // The posted closure holds only the shared stage and a pointer to `work`, which it touches
  // only while the caller is known to be waiting.
  const std::function<void()>* job = &work;
  post([shared, job] {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stage != Stage::Waiting) return;
      shared->stage = Stage::Running;
    }
    // Done even when the work throws (the main loop's guard takes the exception): the caller
    // must not wait for ever.
    struct MarkDone {
      Shared& shared;
      ~MarkDone() {
        std::lock_guard lock(shared.mutex);
        shared.stage = Stage::Done;
        shared.changed.notify_all();
      }
    } mark_done{*shared};
    (*job)();
  });
  std::unique_lock lock(shared->mutex);
  if (shared->changed.wait_for(lock, patience, [&] { return shared->stage == Stage::Done; })) return true;
  if (shared->stage == Stage::Waiting) {
    shared->stage = Stage::Withdrawn;
    return false;
  }
  // Started meanwhile: it uses the caller's locals, so wait for its end.
  shared->changed.wait(lock, [&] { return shared->stage == Stage::Done; });
  return true;
}

}  // namespace qv::shell
