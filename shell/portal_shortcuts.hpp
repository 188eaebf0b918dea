#pragma once
// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts), where
// the desktop offers it: the way on Wayland, where no program may grab keys itself. The portal
// binds a whole set of shortcuts to a session at once (the desktop may ask the user to confirm),
// so every change binds the new set in a new session.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/support/result.hpp"

namespace qv::shell {

// A GTK accelerator ("<Control><Alt>r") as the portal's trigger ("CTRL+ALT+r").
Result<std::string> portal_trigger_for(const std::string& gtk_accelerator);

class PortalShortcuts {
 public:
  struct Binding {
    std::string id;       // reported back on a press
    std::string trigger;  // portal_trigger_for
  };
  // A shortcut of the bound set went down (true) or up (false).
  using Pressed = std::function<void(const std::string& id, bool down)>;

  // None when the session bus has no portal with global shortcuts.
  static std::unique_ptr<PortalShortcuts> connect(Pressed pressed);
  ~PortalShortcuts();

  // Replaces the bound set; `done` runs on the main loop once the portal has answered.
  void bind(std::vector<Binding> set, std::function<void(Status)> done);

 private:
  explicit PortalShortcuts(GDBusConnection* bus, Pressed pressed);
  void close_session();
  std::string next_token();

  GDBusConnection* bus_;
  Pressed pressed_;
  std::string session_;
  unsigned activated_ = 0, deactivated_ = 0;
  unsigned counter_ = 0;
  // Bumped on every bind: the answer of an older bind no longer concerns anyone.
  std::shared_ptr<unsigned> generation_ = std::make_shared<unsigned>(0);
};

}  // namespace qv::shell
