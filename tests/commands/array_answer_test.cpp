#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/array_answer.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

// What one responder was given: a whole answer or a stream, and how many batches had been
// added when it came.
struct Received {
  std::mutex mutex;
  std::condition_variable came;
  std::optional<Result<std::string>> text;
  std::shared_ptr<AnswerStream> stream;
  int answers = 0;
  int batches_added = 0;
  int batches_when_answered = -1;

  // `stream_from` unset: a responder that cannot stream.
  std::shared_ptr<Responder> responder(std::optional<std::size_t> stream_from) {
    auto answered = [this] {
      ++answers;
      batches_when_answered = batches_added;
      came.notify_all();
    };
    auto send = [this, answered](Result<std::string> r) {
      std::lock_guard lock(mutex);
      text = std::move(r);
      answered();
    };
    if (!stream_from) return std::make_shared<Responder>(send);
    return std::make_shared<Responder>(
        send,
        [this, answered](std::shared_ptr<AnswerStream> s) {
          std::lock_guard lock(mutex);
          stream = std::move(s);
          answered();
        },
        *stream_from);
  }

  void wait() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(came.wait_for(lock, 30s, [&] { return answers > 0; })) << "never answered";
  }
};

// A stream read to its end: its pieces, and the error when it broke off ("never ended" when the
// writer left it open).
struct StreamRead {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

StreamRead read_to_end(AnswerStream& stream) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable called;
    bool woken = false;
  };
  StreamRead read;
  for (;;) {
    auto wake = std::make_shared<Wake>();
    auto next = stream.next([wake] {
      std::lock_guard lock(wake->mutex);
      wake->woken = true;
      wake->called.notify_all();
    });
    switch (next.kind) {
      case AnswerStream::Next::Kind::Piece:
        read.lines.push_back(std::move(next.text));
        break;
      case AnswerStream::Next::Kind::End:
        return read;
      case AnswerStream::Next::Kind::Failed:
        read.error = std::move(next.text);
        return read;
      case AnswerStream::Next::Kind::Pending: {
        std::unique_lock lock(wake->mutex);
        if (!wake->called.wait_for(lock, 30s, [&] { return wake->woken; })) {
          read.error = "never ended";
          return read;
        }
        break;
      }
    }
  }
}

// The one array the lines of a streamed answer make, as the bridge joins them.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> inner;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.size() > 3 && line.front() == '[' && line.ends_with("]\n")) << line;
    inner.push_back(line.substr(1, line.size() - 3));
  }
  return fmt::format("[{}]", fmt::join(inner, ","));
}

TEST(ArrayAnswer, AnswersWholeUntilTheStreamSizeThenStreamsOneLineABatch) {
  enum class End { Ok, Error, Dropped };
  struct Case {
    const char* name;
    std::optional<std::size_t> stream_from;  // unset: the responder cannot stream
    std::vector<std::string> batches;
    End end;
    // Answered whole: the text or the error. Streamed: after that many batches, these lines,
    // then the end or this error.
    std::optional<Result<std::string>> whole;
    int streamed_after = -1;
    std::vector<std::string> lines;
    std::optional<std::string> stream_error;
  };
  const std::string dropped = "The command ended without an answer";
  const Case cases[] = {
      {"small", 100, {"[1,2]", "[]", R"(["é"])"}, End::Ok, R"([1,2,"é"])"},
      {"empty", 100, {}, End::Ok, "[]"},
      {"only empty batches", 1, {"[]", "[]"}, End::Ok, "[]"},
      {"large without streams", std::nullopt, {"[1,2]", "[3,4]", "[5]"}, End::Ok, "[1,2,3,4,5]"},
      // "[1,2,3,4" reaches 8 bytes with the second batch.
      {"streamed",
       8,
       {"[1,2]", "[3,4]", "[5]", "[]", "[6,7]"},
       End::Ok,
       std::nullopt,
       2,
       {"[1,2,3,4]\n", "[5]\n", "[6,7]\n"}},
      {"error before the stream size", 8, {"[1,2]"}, End::Error, fail("disk gone")},
      {"error after streaming", 8, {"[1,2]", "[3,4]", "[5]"}, End::Error, std::nullopt, 2,
       {"[1,2,3,4]\n", "[5]\n"}, "disk gone"},
      {"dropped before the stream size", 8, {"[1,2]"}, End::Dropped, fail(dropped)},
      {"dropped after streaming", 1, {"[1]", "[2]"}, End::Dropped, std::nullopt, 1, {"[1]\n", "[2]\n"}, dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    {
      ArrayAnswer answer(received.responder(c.stream_from));
      for (const std::string& batch : c.batches) {
        ++received.batches_added;
        answer.add(std::string(batch));
      }
      if (c.end == End::Ok) answer.finish(ok());
      if (c.end == End::Error) answer.finish(fail("disk gone"));
      if (c.end != End::Dropped) answer.finish(fail("a second end is ignored"));
    }
    EXPECT_EQ(received.answers, 1);
    EXPECT_EQ(received.text, c.whole);
    if (c.whole) {
      EXPECT_EQ(received.batches_when_answered, static_cast<int>(c.batches.size()));
      continue;
    }
    ASSERT_TRUE(received.stream);
    EXPECT_EQ(received.batches_when_answered, c.streamed_after);
    StreamRead read = read_to_end(*received.stream);
    EXPECT_EQ(read.lines, c.lines);
    EXPECT_EQ(read.error, c.stream_error);
  }
}

// Every element of a streamed answer arrives, in order, as the same array answered whole.
TEST(ArrayAnswer, StreamedLinesJoinToTheWholeAnswer) {
  std::vector<std::string> batches;
  for (int i = 0; i < 50; ++i) batches.push_back(fmt::format(R"([{{"n":{}}},"{}"])", i, std::string(i % 7, 'x')));
  auto answer_with = [&](std::optional<std::size_t> stream_from) {
    Received received;
    {
      ArrayAnswer answer(received.responder(stream_from));
      for (const std::string& batch : batches) answer.add(std::string(batch));
      answer.finish(ok());
    }
    return received.stream ? joined_lines(read_to_end(*received.stream).lines) : received.text->value();
  };
  const std::string whole = answer_with(std::nullopt);
  for (std::size_t stream_from : {1u, 100u, 1000u}) EXPECT_EQ(answer_with(stream_from), whole) << stream_from;
}

class StreamedListTest : public test::CommandTest {
 protected:
  // Calls the command through the program's command table.
  void invoke(const std::string& name, Received& received, std::optional<std::size_t> stream_from) {
    InvokeCall call;
    call.command = name;
    call.arguments = json::Json::object();
    call.responder = received.responder(stream_from);
    ASSERT_TRUE(invoke_handler(std::move(call), context));
    received.wait();
  }
};

// The list of a library larger than one batch, streamed, is the very text of the whole answer.
TEST_F(StreamedListTest, LargeLibraryStreamsTheWholeListText) {
  test::exec(db(),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
             "INSERT INTO meetings (id, title, status, started_at, microphone_path, system_audio_path, transcript, "
             "created_at) SELECT 'm' || i, 'Meeting ' || i, 'ready', printf('2026-01-01T10:%02d:00+00:00', i), '', '', "
             "replace(hex(zeroblob(10000)), '0', char(97 + i % 26)), '2026-01-01T10:00:00+00:00' FROM n");
  test::exec(db(), "UPDATE meetings SET title = 'Caf\u00e9 \U0001F399' WHERE id = 'm7'");

  Received whole;
  invoke("list_meetings", whole, std::nullopt);
  ASSERT_TRUE(whole.text && *whole.text);
  const std::string text = whole.text->value();
  ASSERT_GT(text.size(), 800'000u);

  // Streamed once past the first batch: the first line holds the first two batches.
  Received streamed;
  invoke("list_meetings", streamed, 300 * 1024);
  ASSERT_TRUE(streamed.stream);
  EXPECT_FALSE(streamed.text);
  StreamRead read = read_to_end(*streamed.stream);
  EXPECT_FALSE(read.error) << *read.error;
  ASSERT_GE(read.lines.size(), 2u);
  EXPECT_GE(read.lines[0].size(), 2 * 256 * 1024u);
  EXPECT_EQ(joined_lines(read.lines), text);
}

// A body that fails after part of its answer was sent breaks the stream off with its error.
TEST_F(StreamedListTest, BodyFailingAfterStreamingBreaksTheStreamOff) {
  CommandTable table;
  table.add({.name = "list_meetings",
             .mode = CommandMode::BlockingTask,
             .body = nullptr,
             .array_body = [](const InvokeCall&, const CommandContext&, const BatchSink& batch) -> Status {
               batch("[1]");
               batch("[2]");
               throw std::runtime_error("disk vanished");
             }});
  Received received;
  InvokeCall call;
  call.command = "list_meetings";
  call.responder = received.responder(1);
  ASSERT_TRUE(invoke_handler(table, std::move(call), context));
  received.wait();
  ASSERT_TRUE(received.stream);
  StreamRead read = read_to_end(*received.stream);
  EXPECT_EQ(read.lines, (std::vector<std::string>{"[1]\n", "[2]\n"}));
  EXPECT_EQ(read.error, "Meeting library worker failed: disk vanished");
}

// The shell sends a small first piece with the reply and leaves a large one to the stream.
TEST(AnswerStream, TakeFrontTakesOnlyAFirstPieceSmallEnough) {
  AnswerStream stream;
  EXPECT_EQ(stream.take_front(100), std::nullopt);
  stream.add("abc");
  stream.add("de");
  EXPECT_EQ(stream.take_front(2), std::nullopt);
  EXPECT_EQ(stream.take_front(3), std::optional<std::string>("abc"));
  stream.end();
  auto next = stream.next(nullptr);
  EXPECT_EQ(next.kind, AnswerStream::Next::Kind::Piece);
  EXPECT_EQ(next.text, "de");
  EXPECT_EQ(stream.next(nullptr).kind, AnswerStream::Next::Kind::End);
}

}  // namespace
}  // namespace qv::commands
