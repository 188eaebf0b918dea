#pragma once
// The settings record's defaults and its JSON forms: a JSON value, compact text (command answers)
// and pretty text (the settings file). Keys are written in declared order.
#include <string>
#include <string_view>

#include "app/settings.hpp"
#include "app/support/json.hpp"
#include "app/support/result.hpp"

namespace qv {

inline constexpr std::string_view kDefaultModelId = "parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kDefaultRecordShortcut = "CmdOrCtrl+Alt+R";
inline constexpr std::string_view kDefaultHighlightShortcut = "CmdOrCtrl+Alt+Shift+H";

Settings default_settings();

// Reading: an object; unknown keys skipped; a key twice fails ("duplicate field `k`"); each value
// of its key's type; the first absent required key fails ("missing field `k`"), other absent keys
// take their defaults. The text form also refuses a byte-order mark, nesting 128 levels deep and
// anything but white space after the value.
Result<Settings> settings_from_str(std::string_view text);
Result<Settings> settings_from_value(const json::Json& value);

// Parses settings text as a JSON value with the reading rules of the text form; a key given
// twice fails only where it is a key of the record (a settings key at the top, a prompt's key in
// an entry of meeting_custom_prompts): values that reading skips may hold anything.
Result<json::Json> parse_settings_text(std::string_view text);

// A JSON object holding exactly the 24 keys.
json::Json settings_to_value(const Settings& settings);
std::string settings_to_compact(const Settings& settings);
// Two-space indent, no final line feed: the content of settings.json.
std::string settings_to_pretty(const Settings& settings);

// The answer of get_settings / update_settings: the compact text of the settings, or the
// command's error text.
Result<std::string> respond_with_settings(const Result<Settings>& outcome);

}  // namespace qv
