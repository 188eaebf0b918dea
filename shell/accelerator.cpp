/*
 * Translates a shortcut written as names joined by "+" into GTK's accelerator notation. The text
 * is cut at the "+" signs, and each piece is looked up first as a modifier and then as a key.
 * Modifiers collect in one string, and the single key is kept apart until the end, so "R+Ctrl" and
 * "Ctrl+R" both give "<Control>r". The first piece that fits neither ends the work with an error.
 */
#include "shell/accelerator.hpp"

#include <gdk/gdk.h>

#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "app/support/text.hpp"

namespace qv::shell {

namespace {

// Modifier names, compared without case. "Cmd" and "Super" are the logo key; "CmdOrCtrl" is
// Control on this desktop.
const std::map<std::string, std::string, std::less<>>& modifiers() {
  // Allocated once and never freed, so the map stays usable while other statics are destroyed at
  // exit. Keys must be lower case because the lookup lowers its text first.
  static const auto* names = new std::map<std::string, std::string, std::less<>>{
      {"cmdorctrl", "<Control>"}, {"commandorcontrol", "<Control>"}, {"ctrl", "<Control>"},
      {"control", "<Control>"},   {"alt", "<Alt>"},                  {"option", "<Alt>"},
      {"shift", "<Shift>"},       {"super", "<Super>"},              {"cmd", "<Super>"},
      {"command", "<Super>"},     {"meta", "<Super>"}};
  return *names;
}

// Key names that differ from GTK's own, compared without case.
const std::map<std::string, std::string, std::less<>>& key_names() {
  // Keys are lower case here too, and the values must be names that gdk_keyval_from_name() knows,
  // as the caller checks them with it.
  static const auto* names = new std::map<std::string, std::string, std::less<>>{
      {"space", "space"},     {"enter", "Return"},      {"return", "Return"},   {"tab", "Tab"},
      {"escape", "Escape"},   {"esc", "Escape"},        {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"del", "Delete"},      {"insert", "Insert"},     {"home", "Home"},       {"end", "End"},
      {"pageup", "Page_Up"},  {"pagedown", "Page_Down"}, {"up", "Up"},          {"down", "Down"},
      {"left", "Left"},       {"right", "Right"},       {"arrowup", "Up"},      {"arrowdown", "Down"},
      {"arrowleft", "Left"},  {"arrowright", "Right"},  {"plus", "plus"},       {"minus", "minus"},
      {"comma", "comma"},     {"period", "period"},     {"slash", "slash"},     {"backslash", "backslash"},
      {"semicolon", "semicolon"}, {"quote", "apostrophe"}, {"backquote", "grave"}, {"equal", "equal"},
      {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"}, {"printscreen", "Print"},
      {",", "comma"}, {".", "period"}, {"/", "slash"}, {";", "semicolon"}, {"=", "equal"}, {"-", "minus"},
      {"`", "grave"}, {"'", "apostrophe"}, {"[", "bracketleft"}, {"]", "bracketright"}, {"\\", "backslash"}};
  return *names;
}

std::optional<std::string> gtk_key_name(const std::string& token) {
  std::string lower = text::to_lower(token);
  // Runs before the function-key test, so a lone "F" is the letter f. The size test also keeps
  // multi-byte characters out.
  if (token.size() == 1 && std::isalnum(static_cast<unsigned char>(token[0]))) return lower;
  if (auto it = key_names().find(lower); it != key_names().end()) return it->second;
  // F1 .. F24; any other number, however long, names no key.
  if (lower.size() >= 2 && lower[0] == 'f') {
    int n = 0;
    auto [end, error] = std::from_chars(lower.data() + 1, lower.data() + lower.size(), n);
    // Requiring the parse to reach the end rejects "F1x", and printing the number afresh turns
    // "F05" into "F5".
    if (error == std::errc() && end == lower.data() + lower.size() && n >= 1 && n <= 24) return fmt::format("F{}", n);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> gtk_accelerator_for(std::string_view accelerator) {
  std::string mods;
  std::optional<std::string> key;
  size_t start = 0;
  const std::string text(accelerator);
  // The bound is inclusive so that an empty last piece is still seen: "Ctrl+" leaves start at 5,
  // equal to the size, and is refused as not valid.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    // "Ctrl+Plus" names the key; a "+" at the end ("Ctrl++") is the plus key itself.
    std::string token = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    // For "Ctrl++" the second piece starts at 5, where the last "+" stands; clearing plus makes it
    // the final piece.
    if (token.empty() && plus != std::string::npos && plus + 1 == text.size()) token = "plus", plus = std::string::npos;
    start = plus == std::string::npos ? text.size() + 1 : plus + 1;
    std::string trimmed = std::string(text::trim(token));
    if (trimmed.empty()) return fail(fmt::format("The shortcut {} is not valid", accelerator));
    if (auto mod = modifiers().find(text::to_lower(trimmed)); mod != modifiers().end()) {
      // Names that share a modifier add it once, so "Cmd+Super+A" gives "<Super>a".
      if (mods.find(mod->second) == std::string::npos) mods += mod->second;
      continue;
    }
    if (key) return fail(fmt::format("The shortcut {} has more than one key", accelerator));
    key = gtk_key_name(trimmed);
    if (!key || gdk_keyval_from_name(key->c_str()) == GDK_KEY_VoidSymbol) {
      return fail(fmt::format("Unknown key {} in the shortcut {}", trimmed, accelerator));
    }
  }
  if (!key) return fail(fmt::format("The shortcut {} has no key", accelerator));
  return mods + *key;
}

}  // namespace qv::shell
