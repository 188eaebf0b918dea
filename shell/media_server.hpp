#pragma once
// Local audio for the page's <audio> elements. The web view's media player fetches only
// http(s) addresses (not custom schemes), so files of the asset scope are also served by a
// small HTTP server on the loopback address: a random port, and every address carries a
// random token of this process, so no other program can use it to read files.
#include <cstdint>
#include <memory>
#include <string>

#include "app/support/result.hpp"
#include "shell/asset_scope.hpp"

namespace qv::shell {

class MediaServer {
 public:
  // Listens on 127.0.0.1 (a free port) on the main context; the scope must outlive it.
  static Result<std::unique_ptr<MediaServer>> start(const AssetScope& scope);
  ~MediaServer();

  // "http://127.0.0.1:<port>"
  const std::string& origin() const { return origin_; }
  // "http://127.0.0.1:<port>/<token>": a file's address is this followed by its encoded path.
  const std::string& base() const { return base_; }

  struct State;

 private:
  MediaServer() = default;
  std::unique_ptr<State> state_;
  std::string origin_, base_;
};

}  // namespace qv::shell
