// The page's desktop functions: which names pass, and accelerators as GTK reads them.
#include <gtest/gtest.h>

#include "shell/accelerator.hpp"
#include "shell/page_functions.hpp"
#include "shell/portal_shortcuts.hpp"

namespace qv::test {
namespace {

// Names must match whole and in exact case: a trailing space, a capital "C" or an empty name is
// refused. Reading the clipboard is refused although writing to it passes.
TEST(PageFunctions, OnlyTheListedFunctionsPass) {
  for (const char* name : {"clipboard.writeText", "dialog.open", "dialog.save", "notification.send",
                           "notification.isPermissionGranted", "notification.requestPermission",
                           "globalShortcut.register", "globalShortcut.unregister", "globalShortcut.isRegistered",
                           "app.getVersion", "app.getName", "window.show", "window.unminimize", "window.setFocus"}) {
    EXPECT_TRUE(shell::is_page_function(name)) << name;
  }
  for (const char* name : {"clipboard.readText", "autostart.enable", "autostart.isEnabled", "window.close",
                           "shell.open", "fs.readFile", "process.exit", "clipboard.writeText ", "Clipboard.writeText",
                           ""}) {
    EXPECT_FALSE(shell::is_page_function(name)) << name;
  }
  EXPECT_EQ(shell::page_function_refusal("clipboard.readText"), "The shell function clipboard.readText is not allowed");
}

TEST(Accelerator, SettingsAcceleratorsBecomeGtkAccelerators) {
  // Modifiers are read in any case and with spaces around the plus, and a repeated one counts
  // once. A letter key comes out in lower case. In "Ctrl++" the last plus is the key itself, and
  // "F01" is read as the number 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CmdOrCtrl+Alt+R", "<Control><Alt>r"},
      {"CmdOrCtrl+Alt+Shift+H", "<Control><Alt><Shift>h"},
      {"F9", "F9"},
      {"ctrl + shift + f12", "<Control><Shift>F12"},
      {"CommandOrControl+Space", "<Control>space"},
      {"Super+Enter", "<Super>Return"},
      {"Alt+ArrowUp", "<Alt>Up"},
      {"Ctrl+Ctrl+1", "<Control>1"},
      {"Ctrl++", "<Control>plus"},
      {"Shift+,", "<Shift>comma"},
      {"f24", "F24"},
      {"F01", "F1"},
  };
  for (const auto& [accelerator, gtk] : cases) {
    auto converted = shell::gtk_accelerator_for(accelerator);
    // The loop must stop on a refusal, because the next check reads the converted value.
    ASSERT_TRUE(converted) << accelerator << ": " << converted.error();
    EXPECT_EQ(*converted, gtk) << accelerator;
  }
  // The message quotes the part at fault and the whole shortcut as typed, so the empty shortcut
  // leaves two spaces in its text. "Ctrl++R" has an empty part between its pluses, unlike "Ctrl++"
  // above. F4294967305 is 2^32 + 9 and would turn into F9 if the number wrapped at 32 bits;
  // F2147483648 is one past the largest 32-bit int. The bytes EF BC 91 are a full-width digit one,
  // which does not count as a digit here.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"CmdOrCtrl+Foo", "Unknown key Foo in the shortcut CmdOrCtrl+Foo"},
      {"Ctrl+F25", "Unknown key F25 in the shortcut Ctrl+F25"},
      {"Hyper+R", "Unknown key Hyper in the shortcut Hyper+R"},
      {"Ctrl+Alt", "The shortcut Ctrl+Alt has no key"},
      {"Ctrl+A+B", "The shortcut Ctrl+A+B has more than one key"},
      {"", "The shortcut  is not valid"},
      {"Ctrl++R", "The shortcut Ctrl++R is not valid"},
      // Function keys are F1 to F24; no number names another key, however many digits it has.
      {"F99999999999", "Unknown key F99999999999 in the shortcut F99999999999"},
      {"Ctrl+F2147483648", "Unknown key F2147483648 in the shortcut Ctrl+F2147483648"},
      {"F4294967305", "Unknown key F4294967305 in the shortcut F4294967305"},
      {"F0", "Unknown key F0 in the shortcut F0"},
      {"F-1", "Unknown key F-1 in the shortcut F-1"},
      {"F1.5", "Unknown key F1.5 in the shortcut F1.5"},
      {"F\xef\xbc\x91", "Unknown key F\xef\xbc\x91 in the shortcut F\xef\xbc\x91"},
      {"Alt+F 1", "Unknown key F 1 in the shortcut Alt+F 1"},
  };
  for (const auto& [accelerator, text] : refused) {
    auto converted = shell::gtk_accelerator_for(accelerator);
    // If a shortcut passes by mistake, the message shows what it was turned into.
    ASSERT_FALSE(converted) << accelerator << " gave " << *converted;
    EXPECT_EQ(converted.error(), text);
  }
}

// The portal form is made from the GTK form, not from the setting: "Super+Enter" becomes
// "<Super>Return" and then "LOGO+Return". Modifiers get other names and are joined by pluses,
// while the key keeps its GTK name.
TEST(Accelerator, PortalTriggersFollowTheShortcutsFormat) {
  for (const auto& [accelerator, trigger] : std::vector<std::pair<std::string, std::string>>{
           {"CmdOrCtrl+Alt+R", "CTRL+ALT+r"},
           {"CmdOrCtrl+Alt+Shift+H", "CTRL+ALT+SHIFT+h"},
           {"F9", "F9"},
           {"Super+Enter", "LOGO+Return"}}) {
    // The inner result is read without a check; these four shortcuts are also in the table of the
    // test above, which proves that they convert.
    auto converted = shell::portal_trigger_for(*shell::gtk_accelerator_for(accelerator));
    ASSERT_TRUE(converted) << accelerator;
    EXPECT_EQ(*converted, trigger);
  }
}

}  // namespace
}  // namespace qv::test
