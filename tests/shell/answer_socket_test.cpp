// The answer socket over real loopback connections, with libsoup's own WebSocket client: what
// it sends to the app's page, and what it refuses.
#include <gtest/gtest.h>

#include <libsoup/soup.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/answer_stream.hpp"
#include "shell/answer_socket.hpp"

namespace qv::shell {
namespace {

constexpr const char* kSecret = "PageSecretAbcdefghijklmnopqrstuvwxyz0123";
constexpr const char* kOrigin = "quorvane://localhost";

// What one connection saw: refused at the handshake, or its messages and the close code.
struct Seen {
  bool opened = false;
  int handshake_status = 0;
  std::vector<std::string> messages;
  int close_code = 0;
};

class AnswerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto started = AnswerSocket::start(answers, kSecret, kOrigin);
    ASSERT_TRUE(started) << started.error();
    socket = std::move(*started);
  }
  void TearDown() override {
    socket.reset();
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // The page's side of one connection: what it saw, and its connection once open. When
  // `answer_each`, it says "next" for each line, as the page does.
  struct PageSide {
    Seen seen;
    std::optional<std::string> first;  // sent once open
    bool answer_each = true;
    bool done = false;  // refused at the handshake, or closed
    SoupWebsocketConnection* connection = nullptr;
    SoupSession* session = soup_session_new();
    SoupMessage* msg = nullptr;
    PageSide() = default;
    PageSide(const PageSide&) = delete;
    PageSide& operator=(const PageSide&) = delete;
    ~PageSide() {
      if (connection) g_object_unref(connection);
      if (msg) g_object_unref(msg);
      g_object_unref(session);
    }
  };

  // Starts connecting `page` with `origin` (none when null).
  void open(PageSide& page, const char* origin, const std::string& address = {}) {
    page.msg = soup_message_new("GET", (address.empty() ? socket->address() : address).c_str());
    soup_session_websocket_connect_async(
        page.session, page.msg, origin, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<PageSide*>(data);
          GError* error = nullptr;
          p->connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
          if (!p->connection) {
            g_clear_error(&error);
            p->done = true;
            return;
          }
          p->seen.opened = true;
          g_signal_connect(p->connection, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint, GBytes* bytes,
                                                                     gpointer d) {
            auto* p = static_cast<PageSide*>(d);
            gsize size = 0;
            const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            p->seen.messages.emplace_back(text ? text : "", text ? size : 0);
            if (p->answer_each && soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN) {
              soup_websocket_connection_send_text(c, std::string(kAnswerSocketNext).c_str());
            }
          }), p);
          g_signal_connect(p->connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer d) {
            auto* p = static_cast<PageSide*>(d);
            p->seen.close_code = soup_websocket_connection_get_close_code(c);
            p->done = true;
          }), p);
          if (p->first) soup_websocket_connection_send_text(p->connection, p->first->c_str());
        },
        &page);
  }

  // Connects with `origin` (none when null), sends `first` (when given) once open, and runs the
  // loop until the connection ends (at most 20 s).
  Seen connect(const char* origin, std::optional<std::string> first, const std::string& address = {}) {
    PageSide page;
    page.first = std::move(first);
    open(page, origin, address);
    run_until([&] { return page.done; });
    page.seen.handshake_status = static_cast<int>(soup_message_get_status(page.msg));
    EXPECT_TRUE(page.done) << "the connection did not end";
    return page.seen;
  }

  // Runs the loop until `done` holds (at most 20 s), then for `quiet_ms` more.
  void run_until(const std::function<bool()>& done, int quiet_ms = 0) {
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) {
      if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
    }
    const gint64 quiet_end = g_get_monotonic_time() + quiet_ms * 1000;
    while (g_get_monotonic_time() < quiet_end) {
      if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
    }
  }

  GMainContext* context = nullptr;
  BulkAnswers answers;
  std::unique_ptr<AnswerSocket> socket;
};

TEST_F(AnswerSocketTest, ListensOnLoopbackOnly) {
  EXPECT_EQ(socket->address().rfind("ws://127.0.0.1:", 0), 0u) << socket->address();
  // Every listening socket on its port, as the kernel lists them: 127.0.0.1 alone, no IPv6.
  const int port = std::stoi(socket->origin().substr(socket->origin().rfind(':') + 1));
  std::vector<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port) listening.push_back(local.substr(0, colon));
    }
  }
  EXPECT_EQ(listening, std::vector<std::string>{"0100007F"});
}

TEST_F(AnswerSocketTest, SendsEachLineOfAStreamedAnswerToThePageOnceThenCloses) {
  auto stream = std::make_shared<commands::AnswerStream>();
  const std::string token = answers.put(stream);
  // The writer goes on while the page reads: lines split across pieces, non-ASCII escaped.
  stream->add("[\"caf\xc3\xa9\",");
  std::thread writer([stream] {
    stream->add("\"\xf0\x9f\x8e\x99 mic\"]\n[1,2]\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream->add("[3]\n");
    stream->end();
  });
  const Seen seen = connect(kOrigin, std::string(kSecret) + " " + token);
  writer.join();
  EXPECT_EQ(seen.messages, (std::vector<std::string>{R"(["caf\u00e9","\ud83c\udf99 mic"])", "[1,2]", "[3]"}));
  EXPECT_EQ(seen.close_code, kAnswerSocketDone);
  // One use: the same token again is refused with nothing sent.
  const Seen again = connect(kOrigin, std::string(kSecret) + " " + token);
  EXPECT_TRUE(again.opened);
  EXPECT_TRUE(again.messages.empty());
  EXPECT_EQ(again.close_code, kAnswerSocketRefused);
}

// The server keeps a window of lines ahead of the page: without the page's "next" it sends no
// more, each "next" lets one more line go, and anything else the page says is refused.
TEST_F(AnswerSocketTest, SendsNoMoreLinesAheadOfThePageThanItsWindow) {
  for (const bool refused : {false, true}) {
    auto stream = std::make_shared<commands::AnswerStream>();
    const std::string token = answers.put(stream);
    for (int i = 0; i < 20; ++i) stream->add(fmt::format("[{}]\n", i));
    stream->end();
    PageSide page;
    page.answer_each = false;
    open(page, kOrigin);
    run_until([&] { return page.connection != nullptr || page.done; });
    ASSERT_NE(page.connection, nullptr);
    auto say = [&](const std::string& text, int times = 1) {
      for (int i = 0; i < times; ++i) soup_websocket_connection_send_text(page.connection, text.c_str());
    };
    const auto sent = [&] { return page.seen.messages.size(); };

    say(std::string(kSecret) + " " + token);
    run_until([&] { return sent() >= std::size_t{kAnswerSocketWindow}; }, 300);
    EXPECT_EQ(sent(), std::size_t{kAnswerSocketWindow});
    say(std::string(kAnswerSocketNext), 3);
    run_until([&] { return sent() >= std::size_t{kAnswerSocketWindow} + 3; }, 300);
    EXPECT_EQ(sent(), std::size_t{kAnswerSocketWindow} + 3);
    EXPECT_FALSE(page.done);
    if (refused) {
      say("more");
      run_until([&] { return page.done; });
      EXPECT_EQ(page.seen.close_code, kAnswerSocketRefused);
      EXPECT_EQ(sent(), std::size_t{kAnswerSocketWindow} + 3);
    } else {
      // Said for every line, even after the last, as the page does.
      say(std::string(kAnswerSocketNext), 20 - 3);
      run_until([&] { return page.done; });
      EXPECT_EQ(page.seen.close_code, kAnswerSocketDone);
      std::vector<std::string> all;
      for (int i = 0; i < 20; ++i) all.push_back(fmt::format("[{}]", i));
      EXPECT_EQ(page.seen.messages, all);
    }
  }
}

TEST_F(AnswerSocketTest, AWholeAnswerIsOneMessageAndABrokenOneClosesWithAnError) {
  const std::string whole = answers.put(std::string("{\"a\":\"\xc3\xa9\"}"));
  Seen seen = connect(kOrigin, std::string(kSecret) + " " + whole);
  EXPECT_EQ(seen.messages, (std::vector<std::string>{R"({"a":"\u00e9"})"}));
  EXPECT_EQ(seen.close_code, kAnswerSocketDone);

  auto stream = std::make_shared<commands::AnswerStream>();
  const std::string broken = answers.put(stream);
  stream->add("[1]\n");
  stream->fail("disk gone");
  seen = connect(kOrigin, std::string(kSecret) + " " + broken);
  EXPECT_EQ(seen.messages, (std::vector<std::string>{"[1]"}));
  EXPECT_EQ(seen.close_code, kAnswerSocketBroken);
}

TEST_F(AnswerSocketTest, RefusesAnyoneButTheAppsPageWithTheSecret) {
  const std::string token = answers.put(std::string("[1]"));
  const std::string right = std::string(kSecret) + " " + token;
  // Another origin, or none: the handshake itself is refused.
  for (const char* origin : {"http://127.0.0.1:8080", "null", "quorvane://localhost.evil", static_cast<const char*>(nullptr)}) {
    const Seen seen = connect(origin, right);
    EXPECT_FALSE(seen.opened) << (origin ? origin : "no origin");
    EXPECT_EQ(seen.handshake_status, SOUP_STATUS_FORBIDDEN) << (origin ? origin : "no origin");
  }
  // The page's origin without the secret: closed, nothing sent, and the answer still kept.
  for (const std::string& first : {token, "guess " + token, std::string(kSecret) + "x " + token, " " + token,
                                    std::string(kSecret)}) {
    const Seen seen = connect(kOrigin, first);
    EXPECT_TRUE(seen.opened) << first;
    EXPECT_TRUE(seen.messages.empty()) << first;
    EXPECT_EQ(seen.close_code, kAnswerSocketRefused) << first;
  }
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(connect(kOrigin, right).messages, std::vector<std::string>{"[1]"});
}

}  // namespace
}  // namespace qv::shell
