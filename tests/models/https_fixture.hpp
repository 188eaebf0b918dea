#pragma once
// A real HTTPS server on 127.0.0.1 (https_server.py) with a certificate made for the test run,
// trusted by the client only through the CA file handed to it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/support/json.hpp"
#include "tests/support/test_support.hpp"

namespace qv::test {

struct ServedRequest {
  std::string path;
  std::string range;  // empty when no Range header was sent
};

class LoopbackHttpsServer {
 public:
  LoopbackHttpsServer();
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  std::string origin() const;  // https://127.0.0.1:<port>
  std::string url(const std::string& path) const { return origin() + path; }
  const std::filesystem::path& ca_file() const { return cert_; }
  const std::filesystem::path& root() const { return root_; }

  // A file served at `path` ("/a/b.bin").
  void serve(const std::string& path, std::string_view bytes);
  // Replaces every rule (see https_server.py), an object from path to rule.
  void set_rules(const json::Json& rules);
  void set_rule(const std::string& path, const json::Json& rule);
  std::vector<ServedRequest> requests() const;
  // Bytes of every body the server finished sending (a cut or stalled body counts what it sent).
  std::vector<std::uint64_t> bodies_sent() const;
  void clear_requests();

 private:
  TempDir dir_;
  std::filesystem::path cert_, key_, root_, rules_, log_;
  json::Json current_rules_ = json::Json::object();
  pid_t pid_ = -1;
  int port_ = 0;
};

// Bytes that differ from position to position.
std::string pattern_bytes(size_t size, unsigned seed = 1);
std::string sha256_hex(std::string_view bytes);

}  // namespace qv::test
