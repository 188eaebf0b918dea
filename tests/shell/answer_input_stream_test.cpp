#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/answer_stream.hpp"
#include "shell/answer_input_stream.hpp"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;
using commands::AnswerStream;

// The pieces a command writes, and the bytes the page must read for them: non-ASCII escaped.
const std::vector<std::string> kPieces = {"[\"caf\xc3\xa9\",", "\"\xf0\x9f\x8e\x99 mic\"]\n", "[1,2]\n", "[3]\n"};
const std::string kRead = R"(["caf\u00e9","\ud83c\udf99 mic"])" "\n[1,2]\n[3]\n";

// An answer either ends or breaks off after its pieces.
struct Ending {
  const char* name;
  std::optional<std::string> error;
};
const Ending kEndings[] = {{"ended", std::nullopt}, {"broken off", "disk gone"}};

void finish(AnswerStream& answer, const Ending& ending) {
  if (ending.error) {
    answer.fail(*ending.error);
  } else {
    answer.end();
  }
}

// Reads the stream on a main loop of its own, a few bytes at a time, each read asynchronous: the
// bytes, the error that ended the reading, and how often a timer of the same loop fired while a
// read was outstanding.
class LoopReader {
 public:
  explicit LoopReader(GInputStream* stream) : stream_(stream) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
  }
  ~LoopReader() {
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Runs the loop until the stream ends or fails.
  void run() {
    GSource* timer = g_timeout_source_new(1);
    g_source_set_callback(
        timer,
        [](gpointer self) -> gboolean {
          static_cast<LoopReader*>(self)->tick();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(timer, context_);
    read_next();
    g_main_loop_run(loop_);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  // Writer side: waits until the loop's timer has fired twice more while a read was outstanding
  // (false when it did not in a long while: the loop was held up).
  bool wait_for_ticks() {
    std::unique_lock lock(mutex_);
    const int from = ticks_while_reading_;
    return ticked_.wait_for(lock, 10s, [&] { return ticks_while_reading_ >= from + 2; });
  }

  std::string bytes;
  std::optional<std::string> error;
  bool ended = false;

 private:
  void tick() {
    std::lock_guard lock(mutex_);
    if (!reading_) return;
    ++ticks_while_reading_;
    ticked_.notify_all();
  }

  void set_reading(bool reading) {
    std::lock_guard lock(mutex_);
    reading_ = reading;
  }

  void read_next() {
    set_reading(true);
    g_input_stream_read_async(stream_, buffer_, sizeof buffer_, G_PRIORITY_DEFAULT, nullptr, &LoopReader::on_read,
                              this);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<LoopReader*>(data);
    self->set_reading(false);
    GError* failure = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &failure);
    if (n > 0) {
      self->bytes.append(self->buffer_, static_cast<std::size_t>(n));
      self->read_next();
      return;
    }
    if (n < 0) {
      EXPECT_TRUE(g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_FAILED));
      self->error = failure->message;
      g_error_free(failure);
    } else {
      self->ended = true;
    }
    g_main_loop_quit(self->loop_);
  }

  GInputStream* stream_;
  GMainContext* context_;
  GMainLoop* loop_;
  char buffer_[7];  // smaller than a piece: a piece takes several reads
  std::mutex mutex_;
  std::condition_variable ticked_;
  bool reading_ = false;
  int ticks_while_reading_ = 0;
};

// The page's reads wait for pieces still to be written without holding up the main loop, and get
// every byte in order, escaped, then the end or the error.
TEST(AnswerInputStream, AsyncReadsWaitForTheWriterWhileTheLoopRuns) {
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    auto answer = std::make_shared<AnswerStream>();
    GInputStream* stream = answer_input_stream_new(answer);
    LoopReader reader(stream);
    std::vector<bool> loop_ran;
    // Each piece is added only once the loop has run on while the page waited for it.
    std::thread writer([&] {
      for (const std::string& piece : kPieces) {
        loop_ran.push_back(reader.wait_for_ticks());
        answer->add(piece);
      }
      loop_ran.push_back(reader.wait_for_ticks());
      finish(*answer, ending);
    });
    reader.run();
    writer.join();
    EXPECT_EQ(loop_ran, std::vector<bool>(kPieces.size() + 1, true));
    EXPECT_EQ(reader.bytes, kRead);
    EXPECT_EQ(reader.ended, !ending.error);
    EXPECT_EQ(reader.error, ending.error);
    g_object_unref(stream);
  }
}

// A blocking read (the scheme's reader may read on a thread of its own) waits for the writer too.
TEST(AnswerInputStream, BlockingReadsWaitForTheWriter) {
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    auto answer = std::make_shared<AnswerStream>();
    GInputStream* stream = answer_input_stream_new(answer);
    std::thread writer([&] {
      for (const std::string& piece : kPieces) {
        std::this_thread::sleep_for(20ms);
        answer->add(piece);
      }
      std::this_thread::sleep_for(20ms);
      finish(*answer, ending);
    });
    std::string bytes;
    char buffer[5];
    GError* failure = nullptr;
    gssize n = 0;
    while ((n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &failure)) > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    EXPECT_EQ(bytes, kRead);
    if (ending.error) {
      ASSERT_EQ(n, -1);
      ASSERT_TRUE(g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_FAILED));
      EXPECT_EQ(failure->message, *ending.error);
      g_error_free(failure);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(failure, nullptr);
      // The end stays the end.
      EXPECT_EQ(g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr), 0);
    }
    g_object_unref(stream);
  }
}

}  // namespace
}  // namespace qv::shell
