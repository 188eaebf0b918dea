/*
 * Turns the JSON description of download sources into checked values and keeps one set of them for
 * the process behind a mutex. The first request parses the built-in text; later requests get
 * copies of whatever set is current, and a replacement swaps the whole set. Text from the built-in
 * data and from an override file passes through the same parser, which stops at the first fault.
 * The remaining functions build addresses, the page's source list and a refusal text from those
 * values.
 */
#include "models/download_sources.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/support/json.hpp"

namespace qv {

// The extern is needed because a const at namespace scope is otherwise private to its own source
// file, and the generated definition could not be linked.
extern const std::string_view kBuiltInDownloadSources;  // generated from the file at build time

namespace {

// Created on first use and never freed, so it stays usable for code that still runs while the
// program's static objects are destroyed.
std::mutex& sources_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Empty until the first request or replacement. Touch it only while holding sources_mutex().
std::optional<DownloadSources>& current_sources() {
  static auto* current = new std::optional<DownloadSources>();
  return *current;
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Used for names that must stay a single path part: "config.json" passes, while "a/b", ".." and an
// empty name are refused.
bool is_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// A missing key, a null and an empty string all come out as empty text, which means not
// configured; only a wrong type fails.
Result<std::string> text_at(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

// The pointer refers into `object` and is valid only while that JSON lives. A null pointer means
// the key is missing or null, which is not an error.
Result<const json::Json*> object_at(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return fail(fmt::format("`{}` must be an object", key));
  return &*it;
}

// One item that is not a string fails the whole list. Empty strings are kept here and skipped by
// the callers.
Result<std::vector<std::string>> texts_at(const json::Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(fmt::format("`{}` must be a list of strings", key));
  for (const auto& item : *it) {
    if (!item.is_string()) return fail(fmt::format("`{}` must be a list of strings", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// An empty digest passes as unknown; anything else must have the full form.
Status check_digest(std::string_view digest, std::string_view what) {
  if (!digest.empty() && !is_sha256_hex(digest)) {
    return fail(fmt::format("the digest of {} must be 64 lower-case hexadecimal digits", what));
  }
  return ok();
}

Result<DownloadSources> parse_checked(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return fail(parsed.error());
  // This reference and the pointers from object_at() point into `parsed`, which lives until the
  // return; what goes into `s` is copied.
  const json::Json& root = *parsed;
  if (!root.is_object()) return fail("the file must hold one JSON object");
  DownloadSources s;

  auto update = text_at(root, "update_origin");
  if (!update) return fail(update.error());
  if (!update->empty()) {
    // Comparing with the extracted origin refuses any extra part: a value with a final slash
    // yields an origin one character shorter, so the two differ.
    auto origin = https_origin_of(*update);
    if (!origin || *origin != *update) return fail("`update_origin` must be an https origin without a path");
    s.update_origin = *update;
  }

  auto archive = object_at(root, "medium_archive");
  if (!archive) return fail(archive.error());
  // The first check was for a failed Result; this one asks whether the object was there at all.
  if (*archive) {
    auto digest = text_at(**archive, "sha256");
    if (!digest) return fail(digest.error());
    if (auto checked = check_digest(*digest, "the archive"); !checked) return fail(checked.error());
    s.archive_sha256 = *digest;
    auto list = texts_at(**archive, "sources");
    if (!list) return fail(list.error());
    for (const std::string& address : *list) {
      if (address.empty()) continue;
      // The ending is tested on the whole address, so a query after ".tar.gz" is refused. Accepted
      // addresses keep the file's order, which is the order they are tried in.
      if (!https_origin_of(address) || !address.ends_with(".tar.gz")) {
        return fail(fmt::format("archive source {} must be an https address ending in .tar.gz", address));
      }
      s.archive_sources.push_back(address);
    }
  }

  auto high = object_at(root, "high_quality");
  if (!high) return fail(high.error());
  if (*high) {
    const json::Json& h = **high;
    auto origin = text_at(h, "hub_origin");
    auto account = text_at(h, "account");
    auto revision = text_at(h, "revision");
    // Checks all three before any is dereferenced below; pointers avoid copying the results.
    for (auto* r : {&origin, &account, &revision}) {
      if (!*r) return fail(r->error());
    }
    if (!origin->empty()) {
      auto o = https_origin_of(*origin);
      if (!o || *o != *origin) return fail("`hub_origin` must be an https origin without a path");
    }
    if (!account->empty() && !is_safe_name(*account)) return fail("`account` holds characters a hub name cannot");
    if (!revision->empty()) {
      // The length decides first, then each character can only turn the result to false. A branch
      // name or a shortened commit is refused, so the revision names one fixed commit.
      bool hex = revision->size() == 40;
      for (char c : *revision) hex = hex && is_hex_lower(c);
      if (!hex) return fail("`revision` must be a commit of 40 lower-case hexadecimal digits");
    }
    // Stored even when some of the three are empty; hub_base_address() decides whether they
    // suffice.
    s.hub_origin = *origin;
    s.hub_account = *account;
    s.hub_revision = *revision;
    auto files = h.find("files");
    if (files != h.end() && !files->is_null()) {
      if (!files->is_array()) return fail("`files` must be a list");
      for (const auto& f : *files) {
        if (!f.is_object()) return fail("every entry of `files` must be an object");
        ModelFileSource file;
        auto name = text_at(f, "name");
        auto digest = text_at(f, "sha256");
        if (!name) return fail(name.error());
        if (!digest) return fail(digest.error());
        if (!is_safe_name(*name)) return fail(fmt::format("file name {} is not a plain file name", *name));
        if (auto checked = check_digest(*digest, *name); !checked) return fail(checked.error());
        auto size = f.find("size");
        // A missing, negative, fractional or quoted size is refused, while 0 passes.
        if (size == f.end() || !size->is_number_unsigned()) return fail(fmt::format("file {} needs a size", *name));
        file.name = *name;
        file.sha256 = *digest;
        file.size = size->get<std::uint64_t>();
        s.high_quality_files.push_back(std::move(file));
      }
    }
  }

  auto extra = texts_at(root, "page_connect_sources");
  if (!extra) return fail(extra.error());
  for (const std::string& source : *extra) {
    if (source.empty()) continue;
    // The entries are later joined with spaces into one policy list, so a space inside an entry
    // would split it, a semicolon would end the directive and a comma the policy. Refusing the
    // quote keeps out keyword sources. The cast keeps bytes above 127 from counting as negative
    // and so as control characters.
    for (char c : source) {
      if (c == ';' || c == ',' || c == '\'' || static_cast<unsigned char>(c) <= ' ') {
        return fail(fmt::format("page source {} is not one source expression", source));
      }
    }
    s.page_connect_sources.push_back(source);
  }
  return s;
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_hex_lower(c)) return false;
  }
  return true;
}

std::optional<std::string> https_origin_of(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (!address.starts_with(scheme)) return std::nullopt;
  std::string_view rest = address.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  // Without a path, query or fragment `end` is npos and the whole rest is taken;
  // "host:8443/models?x" gives "host:8443".
  std::string_view authority = rest.substr(0, end);
  // Text before an @ is user information and the real host follows it, so such an address could
  // look like one host and lead to another.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // Colon and square brackets are allowed for ports and IPv6 addresses.
  for (char c : authority) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == ':' || c == '[' || c == ']';
    if (!plain) return std::nullopt;
  }
  return std::string(scheme) + std::string(authority);
}

Result<DownloadSources> parse_download_sources(std::string_view json_text) {
  auto parsed = parse_checked(json_text);
  if (!parsed) return fail(fmt::format("Invalid download sources: {}", parsed.error()));
  return parsed;
}

Result<DownloadSources> built_in_download_sources() { return parse_download_sources(kBuiltInDownloadSources); }

DownloadSources download_sources() {
  // Held through the first parse as well, so threads that arrive together parse the built-in text
  // once. Callers get a copy that a later replacement does not change.
  std::lock_guard lock(sources_mutex());
  if (!current_sources()) {
    // A malformed built-in file cannot be built (a test reads it); should it happen anyway,
    // nothing is configured.
    current_sources() = built_in_download_sources().value_or(DownloadSources{});
  }
  return *current_sources();
}

void set_download_sources(DownloadSources sources) {
  std::lock_guard lock(sources_mutex());
  current_sources() = std::move(sources);
}

Status apply_automation_download_overrides() {
  // Starting from the current set lets QUORVANE_CA_FILE alone change one field and keep the rest.
  // A variable that is set but empty counts as unset.
  DownloadSources sources = download_sources();
  if (const char* file = std::getenv("QUORVANE_DOWNLOAD_SOURCES"); file && *file) {
    std::string text;
    if (std::FILE* f = std::fopen(file, "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
      std::fclose(f);
    } else {
      return fail(fmt::format("Could not read the download sources {}", file));
    }
    auto parsed = parse_download_sources(text);
    // Returns before anything is stored, so a bad file leaves the earlier sources in force.
    if (!parsed) return fail(parsed.error());
    sources = std::move(*parsed);
  }
  // Must follow the file step: parsed sources come with an empty ca_file and would wipe this
  // value.
  if (const char* ca = std::getenv("QUORVANE_CA_FILE"); ca && *ca) sources.ca_file = ca;
  set_download_sources(std::move(sources));
  return ok();
}

std::string download_not_configured_text(std::string_view model_id, std::string_view what) {
  return fmt::format("Downloads of {} are not configured in this build: {} has no {}", model_id,
                     kDownloadSourcesFile, what);
}

std::optional<std::string> hub_base_address(const DownloadSources& sources) {
  // Any one missing part gives no address, so callers never get one with a gap in it.
  if (sources.hub_origin.empty() || sources.hub_account.empty() || sources.hub_revision.empty()) {
    return std::nullopt;
  }
  // The parser refuses an origin with a final slash, so this slash is the only one between origin
  // and account.
  return fmt::format("{}/{}/parakeet-tdt-0.6b-v3-onnx/resolve/{}", sources.hub_origin, sources.hub_account,
                     sources.hub_revision);
}

std::string page_connect_sources(const DownloadSources& sources) {
  std::string out;
  for (const auto& s : sources.page_connect_sources) {
    // The space goes before each entry but the first, so "a" and "b" give "a b" with none at the
    // end.
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace qv
