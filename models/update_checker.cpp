/*
 * Asks an update service for the latest version, compares it with the running one and keeps the
 * answer in a small JSON cache. The background loop first decides from the cached time whether a
 * check is due, then makes the request, and tells the page only when a newer version exists. The
 * status for display is built from the cache alone, without network traffic. The cache is
 * rewritten only after a valid reply, so a failed check leaves both the last answer and its time
 * as they were. Clock, origin and cache path all come from the environment passed in.
 */
#include "models/update_checker.hpp"

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/install_kind.hpp"
#include "app/support/xdg.hpp"
#include "models/download_sources.hpp"
#include "models/https_client.hpp"
#include "storage/record_json.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// 1 MiB, or 1,048,576 bytes, applied to the body as it arrives rather than to a length the server
// announces.
constexpr size_t kMaxReplyBytes = 1 << 20;

#if defined(__x86_64__)
// Chosen when the program is compiled and sent as the "arch" parameter of the request.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Reports the running version as the latest, so a packaged install shows a consistent status with
// no update on offer.
UpdateStatus package_manager_status() {
  UpdateStatus s;
  s.update_available = false;
  s.latest_version = std::string(kCurrentVersion);
  s.description = std::string(kPackageManagedDescription);
  s.current_version = std::string(kCurrentVersion);
  s.managed_by_store = true;
  return s;
}

// Compares numbers, not text: 0.3.10 is newer than 0.3.4 although it sorts earlier as a string. A
// version that does not parse is not newer.
bool newer_than_current(std::string_view version) {
  auto published = parse_version(version);
  auto current = parse_version(kCurrentVersion);
  return published && current && *published > *current;
}

// Best effort: errors are dropped, because losing the cache costs no more than an earlier check.
// Absent values are written as null, which load_update_cache reads back as absent.
void write_cache(const fs::path& path, const UpdateCache& cache) {
  json::Json v = json::Json::object();
  v["latest_version"] = json::optional_text(cache.latest_version);
  v["description"] = json::optional_text(cache.description);
  v["last_checked"] = cache.last_checked ? json::Json(*cache.last_checked) : json::Json(nullptr);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << json::to_pretty(v);  // a failed write leaves a file the next reader treats as empty
}

std::optional<std::uint64_t> system_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::optional<ReleaseVersion> parse_version(std::string_view text) {
  std::uint64_t pieces[3] = {0, 0, 0};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('.', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (count == 3 || piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still
      // fits, giving the 64-bit maximum, while the digit 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    pieces[count++] = value;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Too few pieces, such as "1.2".
  if (count != 3) return std::nullopt;
  return ReleaseVersion{pieces[0], pieces[1], pieces[2]};
}

// Goes through the serializer and parses its text again, so the object has the same keys as the
// text sent by emit_update_available.
json::Json update_status_to_json(const UpdateStatus& s) { return json::Json::parse(serialize_update_status(s)); }

fs::path update_cache_path() {
  return xdg::roaming_data_home().value_or(fs::path(".")) / "quorvane" / "update_check.json";
}

UpdateEnvironment default_update_environment() {
  UpdateEnvironment env;
  DownloadSources sources = download_sources();
  env.origin = sources.update_origin;
  env.ca_file = sources.ca_file;
  env.cache_path = update_cache_path();
  env.packaged_install = [] { return is_packaged_install(); };
  env.now_seconds = system_now_seconds;
  return env;
}

// A wrong type in one known key discards the whole cache, not just that value, while unknown keys
// are ignored.
UpdateCache load_update_cache(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  UpdateCache cache;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "latest_version" || key == "description") {
      if (value.is_null()) continue;
      if (!value.is_string()) return {};
      (key == "latest_version" ? cache.latest_version : cache.description) = value.get<std::string>();
    } else if (key == "last_checked") {
      if (value.is_null()) continue;
      // A negative or fractional time is refused here, which keeps the unsigned arithmetic in
      // update_check_due meaningful.
      if (!value.is_number_unsigned()) return {};
      cache.last_checked = value.get<std::uint64_t>();
    }
  }
  return cache;
}

bool update_check_due(const UpdateEnvironment& env) {
  if (env.packaged_install && env.packaged_install()) return false;
  UpdateCache cache = load_update_cache(env.cache_path);
  // A missing or discarded cache has no time, so the check is due at once.
  if (!cache.last_checked) return true;
  auto now = env.now_seconds ? env.now_seconds() : system_now_seconds();
  // Without a readable clock the age of the cache is unknown, and no check is made.
  if (!now) return false;
  // A last check in the future means the clock was set back: the cached moment says nothing.
  if (*cache.last_checked > *now) return true;
  // The test above ensures that this unsigned subtraction cannot wrap. A check made at 1,000,000
  // is due again from 1,259,200 on.
  return *now - *cache.last_checked >= kUpdateCheckIntervalSeconds;
}

// Performs the request whether or not it is due; the interval is the caller's concern.
Result<UpdateStatus> check_for_update(const UpdateEnvironment& env) {
  if (env.packaged_install && env.packaged_install()) return package_manager_status();
  if (env.origin.empty()) {
    return fail(fmt::format("Could not start the update check: this build has no update service address ({})",
                            kDownloadSourcesFile));
  }
  const std::string url = fmt::format("{}/api/app-version?platform={}&arch={}", env.origin, "linux", kArch);
  HttpsOptions options;
  options.connect_timeout_ms = env.timeout_ms;
  options.no_data_timeout_ms = 0;
  options.total_timeout_ms = env.timeout_ms;
  options.ca_file = env.ca_file;

  long status = 0;
  std::string body;
  bool too_large = false;
  HttpsHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    status = head.status;
    // Error statuses stop before the body is received, and the status kept here supplies the
    // message. Other statuses go on and are judged by their body.
    return status >= 400 && status <= 599 ? HeadDecision::Stop : HeadDecision::Receive;
  };
  handler.on_data = [&](std::string_view bytes) -> Status {
    // Tested before appending, so body never exceeds the limit; a reply of exactly 1 MiB is
    // accepted.
    if (body.size() + bytes.size() > kMaxReplyBytes) {
      too_large = true;
      return fail("the answer is larger than 1 MiB");
    }
    body.append(bytes);
    return ok();
  };
  auto end = https_get(url, options, handler);
  if (!end) {
    // Once a head has arrived the service was reached, so the fault is put on the reply and not on
    // the connection.
    if (end.error().head_received) return fail("Invalid update response: " + end.error().text);
    return fail("Could not check for updates: " + end.error().text);
  }
  if (*end == TransferEnd::Stopped) return fail("Could not check for updates: " + http_status_text(status));
  (void)too_large;

  // Only the keys read count for duplicates; the rest of the reply may hold anything.
  const json::ParseOptions reply_options{
      .checks_duplicate = [](const json::ObjectPath& path, std::string_view key) {
        // An empty path means the top level, so a nested "version" key does not count.
        return path.empty() && (key == "version" || key == "description");
      }};
  auto parsed = json::parse(body, reply_options);
  if (!parsed) return fail("Invalid update response: " + parsed.error());
  std::string version;
  std::optional<std::string> description;
  auto read = json::read_object(*parsed, "ApiVersionResponse",
                                {json::required("version", version, json::read_string),
                                 json::defaulted("description", description, json::read_optional_string,
                                                 std::optional<std::string>())});
  if (!read) return fail("Invalid update response: " + read.error());
  // Must come before the cache is written, or an unusable version would be stored and its time
  // would delay the next check.
  if (!parse_version(version)) return fail("The release channel returned an invalid version");

  UpdateCache cache;
  cache.latest_version = version;
  cache.description = description;
  auto now = env.now_seconds ? env.now_seconds() : system_now_seconds();
  // With no clock, 0 is stored. Once the clock reads properly again, the interval has long passed
  // and a check is due.
  cache.last_checked = now.value_or(0);
  write_cache(env.cache_path, cache);

  UpdateStatus s;
  s.update_available = newer_than_current(version);
  s.latest_version = version;
  s.description = description.value_or("");
  s.current_version = std::string(kCurrentVersion);
  s.managed_by_store = false;
  return s;
}

// Compares the cached version with the running one on each call. After an upgrade to the cached
// version the offer therefore disappears without a new request.
UpdateStatus current_update_status(const UpdateEnvironment& env) {
  if (env.packaged_install && env.packaged_install()) return package_manager_status();
  UpdateCache cache = load_update_cache(env.cache_path);
  UpdateStatus s;
  if (!cache.latest_version) {
    s.update_available = false;
    s.latest_version = std::string(kCurrentVersion);
  } else {
    s.latest_version = *cache.latest_version;
    s.update_available = newer_than_current(*cache.latest_version);
  }
  s.description = cache.description.value_or("");
  s.current_version = std::string(kCurrentVersion);
  s.managed_by_store = false;
  return s;
}

void emit_update_available(ShellPort& shell, const UpdateStatus& status) {
  (void)shell.emit_main("update-available", serialize_update_status(status));
}

// Errors are dropped here. As a failed check does not touch the cache, it stays due and the loop
// tries again after its next sleep.
void startup_update_check(ShellPort& shell, const UpdateEnvironment& env) {
  if (!update_check_due(env)) return;
  auto status = check_for_update(env);
  if (status && status->update_available) emit_update_available(shell, *status);
}

// Does not return, so it needs a thread of its own and a shell that outlives it. It sleeps before
// the first check, and builds the environment afresh each round.
void update_check_loop(ShellPort& shell, const std::function<UpdateEnvironment()>& env, std::chrono::seconds interval) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    startup_update_check(shell, env());
  }
}

}  // namespace qv
