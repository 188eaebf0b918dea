/*
 * Turns the constants of the header into the policy text, starting folders and file addresses that
 * the shell works with. Each function builds its result afresh and keeps no state between calls;
 * build_app_context only wraps initial_asset_folders.
 */
#include "shell/app_config.hpp"

#include <fmt/format.h>

#include "app/support/xdg.hpp"
#include "shell/bulk_answers.hpp"
#include "models/download_sources.hpp"

namespace qv::shell {

std::string content_security_policy(std::string_view media_origin, std::string_view answer_socket) {
  std::string asset_sources = fmt::format("'self' {}: https://{}.localhost http://{}.localhost", kAssetScheme,
                                          kAssetScheme, kAssetScheme);
  if (!media_origin.empty()) asset_sources += fmt::format(" {}", media_origin);
  // The hosts the page may connect to are kept with the download sources.
  std::string connect_sources = page_connect_sources(download_sources());
  // The bridge reads large command answers from the page's own scheme.
  const std::string answers = fmt::format("{}{}", kPageOrigin, kBulkAnswerPath);
  // With no hosts listed the answers' address stands alone, so the directive gets no stray leading
  // space.
  connect_sources = connect_sources.empty() ? answers : fmt::format("{} {}", connect_sources, answers);
  // Or from the app's answer socket on the loopback address: that one port, nothing else there.
  if (!answer_socket.empty()) connect_sources += fmt::format(" {}", answer_socket);
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src {}; "
      "media-src {}; connect-src {}",
      asset_sources, asset_sources, connect_sources);
}

AppContext build_app_context() { return AppContext{.initial_asset_folders = initial_asset_folders()}; }

std::vector<std::filesystem::path> initial_asset_folders() {
  std::vector<std::filesystem::path> folders;
  for (const auto& base : {xdg::local_data_home(), xdg::roaming_data_home()}) {
    // A data folder that cannot be found adds nothing, so the result holds four, two or no
    // folders.
    if (!base) continue;
    folders.push_back(*base / "quorvane" / "meetings");
    folders.push_back(*base / "harbelune" / "meetings");
  }
  return folders;
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: "/a é.ogg" ends up as
// "/a%20%C3%A9.ogg". Slashes stay, since they separate the parts of the path.
std::string asset_url_for(const std::filesystem::path& file) {
  std::string out = fmt::format("{}://localhost", kAssetScheme);
  static const char* hex = "0123456789ABCDEF";
  // Unsigned, because a negative char would index hex before its start.
  for (unsigned char c : file.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a space, 0x20, gives hex[2] and then hex[0].
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace qv::shell
