/*
 * Runs a Python HTTPS server as a child process on the loopback address and steers it through
 * files in a temporary directory: a root with the bytes to serve, a rules file and a request log.
 * The constructor prepares these and a certificate before it forks, then waits for the child to
 * print its port. Two helpers make repeatable test bytes and hash them.
 */
#include "tests/models/https_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace qv::test {

LoopbackHttpsServer::LoopbackHttpsServer() {
  cert_ = dir_ / "cert.pem";
  key_ = dir_ / "key.pem";
  root_ = dir_ / "root";
  rules_ = dir_ / "rules.json";
  log_ = dir_ / "requests.log";
  std::filesystem::create_directories(root_);
  write_file(rules_, "{}");
  write_file(log_, "");
  std::string make_cert = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '{}' -out '{}' >/dev/null 2>&1",
      key_.string(), cert_.string());
  if (std::system(make_cert.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string script = (source_dir() / "tests/models/https_server.py").string();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl("/usr/bin/python3", "python3", script.c_str(), cert_.c_str(), key_.c_str(), root_.c_str(), rules_.c_str(),
          log_.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  // The parent must give up its write end, or the read loop would never see the end of the pipe if
  // the child died without printing a line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  port_ = std::atoi(line.c_str());
  // An empty line converts to 0, so a child that failed to start ends up here.
  if (port_ <= 0) throw std::runtime_error("the HTTPS test server did not start");
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Collects the killed child so that it does not remain as a zombie.
    waitpid(pid_, nullptr, 0);
  }
}

std::string LoopbackHttpsServer::origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

void LoopbackHttpsServer::serve(const std::string& path, std::string_view bytes) {
  // Drops the leading slash: joining an absolute path would discard the root.
  write_file(root_ / path.substr(1), bytes);
}

void LoopbackHttpsServer::set_rules(const json::Json& rules) {
  current_rules_ = rules;
  // Replaced in one step: the server reads the file at every request.
  write_file(dir_ / "rules.next", json::to_compact(rules));
  std::filesystem::rename(dir_ / "rules.next", rules_);
}

void LoopbackHttpsServer::set_rule(const std::string& path, const json::Json& rule) {
  json::Json next = current_rules_;
  next[path] = rule;
  set_rules(next);
}

std::vector<ServedRequest> LoopbackHttpsServer::requests() const {
  std::vector<ServedRequest> out;
  std::istringstream lines(read_file(log_));
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::Json::parse(line);
    // Entries with `done` report finished bodies and belong to bodies_sent.
    if (v.contains("done")) continue;
    out.push_back({v["path"].get<std::string>(), v["range"].is_string() ? v["range"].get<std::string>() : ""});
  }
  return out;
}

std::vector<std::uint64_t> LoopbackHttpsServer::bodies_sent() const {
  std::vector<std::uint64_t> out;
  std::istringstream lines(read_file(log_));
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::Json::parse(line);
    if (v.contains("done")) out.push_back(v["sent"].get<std::uint64_t>());
  }
  return out;
}

void LoopbackHttpsServer::clear_requests() { write_file(log_, ""); }

std::string pattern_bytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, as the low bits of such a generator repeat after short periods.
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace qv::test
