// The loopback media server answered over a real socket: whatever the Range header, the length
// it declares is the length it sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "shell/asset_scope.hpp"
#include "shell/media_server.hpp"
#include "tests/support/test_support.hpp"

namespace qv::shell {
namespace {

// A status of 0 means that the connection failed or no complete header block arrived; headers and
// body are then empty.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Set when recv reports an error, the 5 s timeout included; an orderly close by the server
  // leaves it false.
  bool timed_out = false;
};

// One request on a fresh connection; reads until the server closes it or 5 s pass in silence.
Reply fetch(int port, const std::string& request) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit holds for each recv by itself, not for the whole reply.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[4096];
  // Content-Length is ignored here on purpose of the comparison: reading to the end of the stream
  // shows how many bytes really came.
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      raw.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0) reply.timed_out = true;
    break;
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.body = raw.substr(end + 4);
  std::string head = raw.substr(0, end);
  // The three characters after the first space: "HTTP/1.1 206 Partial Content" gives 206.
  reply.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  size_t at = head.find("\r\n");
  // `at` stands on the line break before the next header, so the first pass steps over the status
  // line. The head was cut before the blank line, so the last header has no break after it and
  // takes the rest.
  while (at != std::string::npos) {
    size_t next = head.find("\r\n", at + 2);
    // With breaks at 28 and 49 the line starts at 30 and is 49 - 28 - 2 = 19 characters long, as
    // in "Content-Length: 100".
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // tolower is undefined for negative values, which a plain char can hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = next;
  }
  return reply;
}

class MediaServerTest : public ::testing::Test {
 protected:
  MediaServerTest() {
    // The letters repeat every 26 bytes, so a range that starts one byte off gives other text:
    // byte 100 is 'w' and byte 990 is 'c'.
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    test::write_file(dir / "meeting.wav", content);
    EXPECT_TRUE(scope.allow(dir.path(), true));
    auto started = MediaServer::start(scope);
    EXPECT_TRUE(started) << started.error();
    server = std::move(*started);
    port = std::stoi(server->origin().substr(server->origin().rfind(':') + 1));
    // The base starts with the origin; cutting that off leaves the request path's prefix, and the
    // absolute file path follows it.
    path = server->base().substr(server->origin().size()) + (dir / "meeting.wav").string();
  }

  // Serves on this thread's main context while a client thread asks.
  Reply get(const std::optional<std::string>& range) {
    // "Connection: close" asks the server to end the stream after the reply, which is what ends
    // the loop in fetch.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (range) request += "Range: " + *range + "\r\n";
    request += "\r\n";
    auto asked = std::async(std::launch::async, [&] { return fetch(port, request); });
    // Waiting in asked.get() at once would stop the main context that serves the request, and the
    // client would run into its timeout. Each round waits 1 ms, then runs the sources that are
    // ready without blocking.
    while (asked.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    return asked.get();
  }

  test::TempDir dir;
  AssetScope scope;
  // Declared after the folder and the scope, so it is destroyed before them.
  std::unique_ptr<MediaServer> server;
  int port = 0;
  std::string path, content;
};

TEST_F(MediaServerTest, DeclaredLengthIsTheLengthSent) {
  struct Row {
    std::optional<std::string> range;
    int status;
    std::string body;  // for 200 and 206
    std::string content_range;
  };
  const std::string whole = content;
  for (const Row& row : {
           // The file's last byte is 999, so a start at 1000 gets 416, while an end past it is cut
           // to 999. "-10" means the last ten bytes, 990 to 999. Several ranges, letters or a
           // reversed range give the whole file with 200.
           Row{std::nullopt, 200, whole, ""},
           Row{"bytes=100-199", 206, whole.substr(100, 100), "bytes 100-199/1000"},
           Row{"bytes=990-", 206, whole.substr(990), "bytes 990-999/1000"},
           Row{"bytes=-10", 206, whole.substr(990), "bytes 990-999/1000"},
           Row{"bytes=1000-", 416, "", "bytes */1000"},
           Row{"bytes=0-1,5-9", 200, whole, ""},
           Row{"bytes=0-0, 990-", 200, whole, ""},
           Row{"bytes=abc-", 200, whole, ""},
           Row{"bytes=200-100", 200, whole, ""},
           // Positions beyond 64 bits are past the end of any file.
           Row{"bytes=0-99999999999999999999999", 206, whole, "bytes 0-999/1000"},
           Row{"bytes=99999999999999999999999-", 416, "", "bytes */1000"},
           Row{"bytes=-99999999999999999999999", 206, whole, "bytes 0-999/1000"},
           Row{"bytes=18446744073709551615-", 416, "", "bytes */1000"},
       }) {
    SCOPED_TRACE(row.range.value_or("no range"));
    Reply reply = get(row.range);
    EXPECT_FALSE(reply.timed_out);
    EXPECT_EQ(reply.status, row.status);
    // Stops here if the header is missing, since stoull throws on the empty string that the lookup
    // would give.
    ASSERT_TRUE(reply.headers.count("content-length"));
    EXPECT_EQ(std::stoull(reply.headers["content-length"]), reply.body.size());
    // A 416 reply may carry a body of its own; only its length is compared.
    if (row.status != 416) EXPECT_EQ(reply.body, row.body);
    if (!row.content_range.empty()) EXPECT_EQ(reply.headers["content-range"], row.content_range);
    if (row.content_range.empty()) EXPECT_EQ(reply.headers.count("content-range"), 0u);
  }
}

}  // namespace
}  // namespace qv::shell
