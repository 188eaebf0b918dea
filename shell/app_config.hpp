#pragma once
// The fixed configuration the shell is built from: identity, the window, the page's content
// security policy, the two schemes and the asset folders allowed from the start.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

inline constexpr const char* kAppIdentifier = "com.quorvane.desktop";
inline constexpr const char* kProductName = "Quorvane";
inline constexpr const char* kAppVersion = "0.3.4";
inline constexpr const char* kMainWindowLabel = "main";

inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 780;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 620;

// The page is served as quorvane://localhost/..., local files as asset://localhost/<path>.
inline constexpr const char* kPageScheme = "quorvane";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kPageOrigin = "quorvane://localhost";
inline constexpr const char* kPageEntry = "quorvane://localhost/index.html";

// The page's content security policy, sent with every page response. `media_origin` (the local
// media server, when there is one) is added to the image and media sources, `answer_socket`
// (the exact ws://127.0.0.1:PORT of the answer socket, when there is one) to the connect sources.
std::string content_security_policy(std::string_view media_origin = {}, std::string_view answer_socket = {});

// The asset folders allowed at start: `meetings` of the current and the earlier product's
// folder in both application-data folders (when those folders can be found).
std::vector<std::filesystem::path> initial_asset_folders();

// What the shell is built from that start-up prepares before the event loop: made once, on a
// thread of its own (see application_main).
struct AppContext {
  std::vector<std::filesystem::path> initial_asset_folders;
};
AppContext build_app_context();

// The web address of a local file for the page (what the page's convertFileSrc returns).
std::string asset_url_for(const std::filesystem::path& file);

}  // namespace qv::shell
