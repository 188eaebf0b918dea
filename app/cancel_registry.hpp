#pragma once
// Cancel flags of running downloads by id: an id present means "running".
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qv {

class CancelRegistry {
 public:
  using FlagPtr = std::shared_ptr<std::atomic<bool>>;

  // A new flag (false) under `id`, replacing any earlier entry.
  FlagPtr register_cancel_flag(const std::string& id);
  // A new flag under `id` only when no entry is there (one look under the lock); null when an
  // entry exists, which is then left as it is.
  FlagPtr register_cancel_flag_if_absent(const std::string& id);
  bool cancel_flag_exists(const std::string& id) const;
  // Sets the flag of `id`; false (and nothing created) when `id` is not registered.
  bool set_cancel_flag(const std::string& id);
  void remove_cancel_flag(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, FlagPtr> flags_;
};

}  // namespace qv
