/*
 * Turns typed titles and start times into meeting titles and folder names, creates the folder of a
 * new meeting, and moves an existing folder when its name should change. meeting_folder_name
 * builds the wanted name and unique_folder_path turns it into a free path, which
 * create_new_meeting_folder then creates or rename_meeting_folder moves to. A move touches both
 * the disk and the library, so it keeps a fixed order: write the marker, rename the folder, save
 * the new paths, remove the marker. A later call for the same meeting uses a leftover marker to
 * finish a move that stopped halfway.
 */
#include "audio/meeting_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app/data_folders.hpp"
#include "app/support/os_error.hpp"
#include "app/support/text.hpp"

namespace qv {
namespace {

// A plain range test, so neither the locale nor a negative char from a UTF-8 byte affects the
// answer.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape only, not the calendar: "9999-99-99 99:99" passes too. The size test keeps t[i]
// in range, because the pattern is exactly 16 characters long.
bool starts_with_typed_stamp(std::string_view t) {
  // "dddd-dd-dd dd:dd"
  if (t.size() < 16) return false;
  static constexpr std::string_view pattern = "dddd-dd-dd dd:dd";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'd') {
      if (!is_ascii_digit(t[i])) return false;
    } else if (t[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

// Takes whole code points, not bytes: the range 0x7F to 0x9F covers control characters here, while
// in raw UTF-8 the same values occur inside ordinary letters.
bool is_replaced(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

// Strips middle dots (U+00B7), not full stops. Each one is two bytes and is removed whole, so the
// view never starts in the middle of a character.
std::string_view trim_start_dots(std::string_view s) {
  static constexpr std::string_view dot = "\xC2\xB7";
  while (s.starts_with(dot)) s.remove_prefix(dot.size());
  return s;
}

// Gives an empty string when the start time can't be parsed; meeting_folder_name then goes on with
// the title alone.
std::string local_prefix(std::string_view started_at) {
  std::string text(started_at);
  // Index 10 is the separator after "YYYY-MM-DD"; a space or a small t there is brought to the one
  // form handed to the parser.
  if (text.size() > 10 && (text[10] == 't' || text[10] == ' ')) text[10] = 'T';
  auto parsed = clock::parse_rfc3339(text);
  if (!parsed) return {};
  return clock::format_local(*parsed, "%Y-%m-%d %H%M");
}

}  // namespace

std::string resolve_meeting_title(std::string_view typed) {
  return resolve_meeting_title(typed, std::chrono::system_clock::now());
}

std::string resolve_meeting_title(std::string_view typed, clock::TimePoint now) {
  std::string_view trimmed = text::trim(typed);
  if (!trimmed.empty()) return text::truncate_chars(trimmed, kMaxTitleChars);
  static constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The hour and minute are padded to two digits, as in "Meeting · Monday, 09:05".
  return fmt::format("Meeting \xC2\xB7 {}, {:02}:{:02}", kDays[tm.tm_wday % 7], tm.tm_hour, tm.tm_min);
}

// For a start at 09:30 local time on 2024-05-01, the title "2024-05-01 09:30 · Q1: plan/draft"
// gives "2024-05-01 0930 Q1 plan draft". The typed stamp and its dot go, since the prefix already
// carries the time, and the colon and slash become spaces.
std::string meeting_folder_name(std::string_view started_at, std::string_view title, std::string_view id) {
  std::string prefix = local_prefix(started_at);

  std::string_view t = title;
  if (starts_with_typed_stamp(t)) {
    t.remove_prefix(16);
    t = text::trim_start(t);
    t = trim_start_dots(t);
    t = text::trim_start(t);
  }

  std::u32string chars = text::to_u32(t);
  for (char32_t& c : chars) {
    if (is_replaced(c)) c = U' ';
  }
  std::string collapsed;
  bool in_space = false;
  for (char32_t c : chars) {
    if (text::is_white_space(c)) {
      in_space = true;
      continue;
    }
    // A space is written only once a visible character follows, so leading and trailing white
    // space vanishes and a run in the middle becomes one space.
    if (in_space && !collapsed.empty()) collapsed.push_back(' ');
    in_space = false;
    text::append_utf8(collapsed, c);
  }

  std::string name = prefix + " " + collapsed;
  name = std::string(text::trim(name));
  // The cut can end just after a space or a full stop, which is why the tail is cleaned after it
  // and not before.
  name = text::truncate_chars(name, kMaxFolderNameChars);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return std::string(id);
  return name;
}

// With "A" and "A (2)" on disk the result is "A (3)". When `current` is "A (2)" the result is "A
// (2)" itself, so a folder that already has a numbered form of its name stays put.
std::filesystem::path unique_folder_path(const std::filesystem::path& root, const std::string& name,
                                         const std::optional<std::filesystem::path>& current) {
  std::filesystem::path candidate = root / name;
  for (std::uint64_t counter = 2;; ++counter) {
    struct stat st {};
    // lstat doesn't follow links, so a dangling symbolic link still counts as a taken name.
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
    if (current && std::filesystem::path(candidate).lexically_normal() == current->lexically_normal()) {
      return candidate;
    }
    candidate = root / fmt::format("{} ({})", name, counter);
  }
}

Result<std::filesystem::path> create_new_meeting_folder(const std::filesystem::path& root, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(os_error_text(ec));
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::filesystem::path folder = unique_folder_path(root, name, std::nullopt);
    // mkdir fails if the name exists, which makes it the real claim on the name; the earlier
    // lookup only proposes one. On EEXIST the next round looks for a free name again, and other
    // errors end the attempt at once.
    if (::mkdir(folder.c_str(), 0755) == 0) return folder;
    if (errno != EEXIST) return fail(last_os_error_text());
  }
  return fail(os_error_text(EEXIST));
}

std::filesystem::path recordings_root(const std::optional<std::string>& recording_directory) {
  // Blankness is tested on the trimmed sense of the text, but the path is used exactly as given.
  if (recording_directory && !text::is_blank(*recording_directory)) return std::filesystem::path(*recording_directory);
  return app_data_dir() / "meetings";
}

}  // namespace qv

// ---------------------------------------------------------------------------------------------

#include "app/app_state.hpp"
#include "app/support/log.hpp"
#include "storage/meeting_paths.hpp"
#include "storage/meeting_queries.hpp"

namespace qv {

namespace {

// Backslashes and quotes are escaped so that the end of the path stays clear inside a log line.
std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.native()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Written into a meeting's folder just before the folder is moved, and removed once the library
// holds the new paths: a process killed between the move and the save leaves the moved folder
// marked with the meeting and the folder it came from, and the next look finds it there.
constexpr const char* kMoveMarker = ".moved-from";

// The writer and the search both build the text here, because finish_cut_short_move compares it
// byte for byte. Changing the format would leave existing markers unmatched.
std::string move_marker_text(const std::string& meeting_id, const std::filesystem::path& from) {
  return meeting_id + "\n" + from.native();
}

Status write_move_marker(const std::filesystem::path& folder, const std::string& text) {
  const auto path = folder / kMoveMarker;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(last_os_error_text());
  // fsync pushes the marker's content to disk before the caller renames the folder.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // The error text is taken before close, which may change errno.
  const std::string error = written ? std::string() : last_os_error_text();
  ::close(fd);
  if (!written) return fail(error);
  return ok();
}

void remove_move_marker(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove(folder / kMoveMarker, ignored);
}

// A marker that can't be opened gives nullopt, which never equals the expected text, so such a
// folder is passed over.
std::optional<std::string> read_move_marker(const std::filesystem::path& folder) {
  std::ifstream in(folder / kMoveMarker, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The meeting's folder is gone: when a move of it was cut short before the library took the new
// paths, the moved folder stands under the wanted name (or one of its numbered forms) with the
// marker naming this meeting and this folder; the library then follows it.
void finish_cut_short_move(MeetingStore& store, const Meeting& meeting, const std::filesystem::path& folder,
                           const std::string& wanted) {
  const std::string expected = move_marker_text(meeting.id, folder);
  std::filesystem::path candidate = folder.parent_path() / wanted;
  for (std::uint64_t counter = 2;; ++counter) {
    struct stat st {};
    // The search follows the numbering of unique_folder_path and ends at the first name that isn't
    // there.
    if (::lstat(candidate.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode) && read_move_marker(candidate) == expected) break;
    candidate = folder.parent_path() / fmt::format("{} ({})", wanted, counter);
  }
  std::optional<std::string> mixed;
  if (meeting.mixed_audio_path) mixed = moved_track_path(candidate, *meeting.mixed_audio_path);
  auto saved = save_renamed_meeting_paths(store.connection, meeting.id, moved_track_path(candidate, meeting.microphone_path),
                                          moved_track_path(candidate, meeting.system_audio_path), mixed, candidate);
  // On a failed save the marker stays, so a later call can find the folder and try again.
  if (!saved) {
    log::error("quorvane::meeting", "Failed to save renamed folder paths for meeting {}: {}", meeting.id, saved.error());
    return;
  }
  remove_move_marker(candidate);
  log::warn("quorvane::meeting", "Meeting folder {} had been moved to {} when Quorvane stopped; the library follows it now",
            quoted_path(folder), quoted_path(candidate));
}

}  // namespace

// Needs the folder at rest: it leaves at once for the meeting being recorded and for one whose
// status is recording or processing, since its tracks may be in use.
void rename_meeting_folder(MeetingStore& store, const std::string& meeting_id) {
  if (store.recording && store.recording->meeting_id == meeting_id) return;
  auto meeting = get_meeting(store.connection, meeting_id);
  if (!meeting) return;
  if (meeting->status == "recording" || meeting->status == "processing") return;
  auto folder = retained_meeting_folder(store.connection, *meeting);
  // A root directory is its own parent, and such a path has no name to change.
  if (!folder || !folder->has_parent_path() || folder->parent_path() == *folder) return;
  std::string wanted = meeting_folder_name(meeting->started_at, meeting->title, meeting->id);
  std::string last = folder->filename().native();
  if (text::is_valid_utf8(last) && last == wanted) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec)) {
    struct stat st {};
    // Only a path that is truly absent starts the search; a file in its place or another lookup
    // error changes nothing.
    if (::lstat(folder->c_str(), &st) != 0 && errno == ENOENT) finish_cut_short_move(store, *meeting, *folder, wanted);
    return;
  }
  auto target = unique_folder_path(folder->parent_path(), wanted, *folder);
  // Reached when the wanted name is taken and this folder already holds the first usable numbered
  // form.
  if (target.lexically_normal() == folder->lexically_normal()) return;
  // The marker goes with the folder: should the process end before the library holds the new
  // paths, the next look at this meeting finds where its folder went.
  if (auto marked = write_move_marker(*folder, move_marker_text(meeting->id, *folder)); !marked) {
    log::warn("quorvane::meeting", "Keeping meeting folder {}; rename failed: {}", quoted_path(*folder), marked.error());
    return;
  }
  std::filesystem::rename(*folder, target, ec);
  if (ec) {
    // The folder hasn't moved, so its marker would describe a move that never happened.
    remove_move_marker(*folder);
    log::warn("quorvane::meeting", "Keeping meeting folder {}; rename failed: {}", quoted_path(*folder),
              os_error_text(ec));
    return;
  }
  std::optional<std::string> mixed;
  if (meeting->mixed_audio_path) mixed = moved_track_path(target, *meeting->mixed_audio_path);
  auto saved = save_renamed_meeting_paths(store.connection, meeting->id,
                                          moved_track_path(target, meeting->microphone_path),
                                          moved_track_path(target, meeting->system_audio_path), mixed, target);
  if (!saved) {
    log::error("quorvane::meeting", "Failed to save renamed folder paths for meeting {}: {}", meeting->id,
               saved.error());
    // The library still holds the old paths, so the folder goes back to where they point.
    std::filesystem::rename(target, *folder, ec);
    // Moved back: the marker has done its work. Left in place otherwise: the moved folder is
    // then found at the next look, as after a kill.
    if (!ec) remove_move_marker(*folder);
    return;
  }
  remove_move_marker(target);
}

}  // namespace qv
