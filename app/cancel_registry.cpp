/*
 * Maps ids to shared atomic flags under one mutex. The map and whoever registered an id hold the
 * same flag, so set_cancel_flag reaches the holder, and removing the entry leaves the holder's
 * flag alive.
 */
#include "app/cancel_registry.hpp"

namespace qv {

CancelRegistry::FlagPtr CancelRegistry::register_cancel_flag(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // A flag replaced here is out of set_cancel_flag's reach, though its holder still has it.
  flags_[id] = flag;
  return flag;
}

CancelRegistry::FlagPtr CancelRegistry::register_cancel_flag_if_absent(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  auto [it, inserted] = flags_.try_emplace(id, flag);
  return inserted ? flag : nullptr;
}

bool CancelRegistry::cancel_flag_exists(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return flags_.contains(id);
}

bool CancelRegistry::set_cancel_flag(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return false;
  it->second->store(true);
  return true;
}

void CancelRegistry::remove_cancel_flag(const std::string& id) {
  std::lock_guard lock(mutex_);
  flags_.erase(id);
}

}  // namespace qv
