#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its context menu exported
// through the com.canonical.dbusmenu interface. Lives on the thread whose main context was the
// thread default when it was created (the main thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/support/result.hpp"
#include "shell/tray_icon.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace qv::shell {

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

struct TrayCallbacks {
  std::function<void(const std::string& item_id)> menu_chosen;
  // A left click on the icon (the host's Activate).
  std::function<void()> activated;
};

class StatusNotifierTray {
 public:
  // Exports the item and its menu on the connection under a name of its own and registers it
  // with the desktop's watcher when there is one.
  static Result<std::unique_ptr<StatusNotifierTray>> create(GDBusConnection* connection, std::string title,
                                                            std::vector<TrayMenuItem> menu, RgbaImage icon,
                                                            std::string tooltip, TrayCallbacks callbacks);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  const std::string& bus_name() const;
  void set_icon(RgbaImage icon);
  void set_tooltip(std::string tooltip);
  void set_visible(bool visible);
  // Changes one menu item; false when there is no such item.
  bool set_item(const std::string& item_id, const std::string& text, bool enabled);

  struct Impl;

 private:
  explicit StatusNotifierTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
