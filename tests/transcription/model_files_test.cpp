// Vocabulary reading, model file variants and the engine error texts.
#include <cerrno>

#include <gtest/gtest.h>

#include "app/support/log.hpp"
#include "tests/support/test_support.hpp"
#include "transcription/engine_error.hpp"
#include "transcription/model_session.hpp"
#include "transcription/vocabulary.hpp"

namespace qv {
namespace {

// A failed load is recorded as a test failure and an empty vocabulary is returned, so the
// remaining cases still run.
Vocabulary read_vocabulary(const std::string& content) {
  test::TempDir dir;
  test::write_file(dir / "vocab.txt", content);
  auto vocabulary = load_vocabulary(dir / "vocab.txt");
  EXPECT_TRUE(vocabulary) << vocabulary.error().diagnostic();
  return vocabulary.value_or(Vocabulary{});
}

// The table reaches up to the largest id, with empty pieces in the gaps, and has one entry even
// for an empty file. For "a 3" and "b 3" that gives four entries, the last holding b because the
// later line wins. Lines without a usable id are skipped, not errors: -1 and 1.5 are dropped while
// +2 counts as 2. The word marker U+2581 becomes a space.
TEST(Vocabulary, LineRules) {
  struct Case {
    std::string content;
    std::vector<std::string> pieces;
    std::optional<std::int32_t> blank;
  } cases[] = {
      {"", {""}, std::nullopt},
      {"nothing here\n", {""}, std::nullopt},
      {"a 3\nb 3\n", {"", "", "", "b"}, std::nullopt},
      {"\xE2\x96\x81word 5\n", {"", "", "", "", "", " word"}, std::nullopt},
      {"a  1\nb +2\n", {"", "", "b"}, std::nullopt},                    // two blanks: empty id, skipped
      {"a 0\r\n<blk> 1\r\n", {"a", "<blk>"}, 1},                         // CR LF
      {"<blk> 1\n<blk> 0\nx 2 extra\n", {"<blk>", "<blk>", "x"}, 0},     // later <blk> wins
      {"\xE2\x96\x81<blk> 0\n", {" <blk>"}, std::nullopt},              // only the exact piece counts
      {"a -1\nb 1.5\nc 1\n", {"", "c"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = read_vocabulary(c.content);
    EXPECT_EQ(v.pieces, c.pieces) << c.content;
    // When <blk> appears twice both pieces stay in the table; only blank_id moves to the later
    // line's id.
    EXPECT_EQ(v.blank_id, c.blank) << c.content;
  }
}

TEST(Vocabulary, ReadFailures) {
  test::TempDir dir;
  auto missing = load_vocabulary(dir / "absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "NotFound");
  // 2 is ENOENT; the system's code is kept beside the kind's name.
  EXPECT_EQ(missing.error().os_code, 2);

  // A folder in place of the file is a read error of its own, not an empty vocabulary.
  std::filesystem::create_directory(dir / "folder.txt");
  // On Linux a folder can be opened for reading and fails only at the read, so checking the open
  // alone would let it through as an empty file.
  auto folder = load_vocabulary(dir / "folder.txt");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, "IsADirectory");
  EXPECT_EQ(folder.error().os_code, EISDIR);

  // 0xFF never occurs in UTF-8. One bad line fails the whole file, although the line before it is
  // good.
  test::write_file(dir / "bad.txt", "a 0\n\xFF\xFE 1\n");
  auto invalid = load_vocabulary(dir / "bad.txt");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, "InvalidData");

  // An absurd id is refused instead of sizing a table by it.
  test::write_file(dir / "huge.txt", "a 0\nb 18446744073709551615\n");
  // The id is 2^64 - 1, so a table size of id + 1 would wrap to 0 in 64 bits.
  auto huge = load_vocabulary(dir / "huge.txt");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, "InvalidData");
  test::write_file(dir / "edge.txt", "a 1000000\n");
  auto edge = load_vocabulary(dir / "edge.txt");
  ASSERT_TRUE(edge);
  // Ids start at 0, so an id of 1,000,000 is still accepted and needs one entry more than that.
  EXPECT_EQ(edge->pieces.size(), 1'000'001u);
}

TEST(ModelFiles, QuantizedVariantFallsBackToThePlainFile) {
  test::TempDir dir;
  test::write_file(dir / "encoder-model.onnx", "x");
  log::Capture capture;
  // Only the plain file exists yet, so the Int8 request gets it, with a warning that names the
  // path it looked for.
  EXPECT_EQ(resolve_model_file(dir.path(), "encoder-model", Quantization::Int8), dir / "encoder-model.onnx");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "voxlatch::onnx::session",
                               "int8 model not found at " + (dir / "encoder-model.int8.onnx").string() +
                                   ", falling back to encoder-model.onnx"));
  test::write_file(dir / "encoder-model.int8.onnx", "x");
  EXPECT_EQ(resolve_model_file(dir.path(), "encoder-model", Quantization::Int8), dir / "encoder-model.int8.onnx");
  // A Plain request ignores the int8 file now lying beside it; the fallback goes one way only.
  EXPECT_EQ(resolve_model_file(dir.path(), "encoder-model", Quantization::Plain), dir / "encoder-model.onnx");
}

TEST(ModelFiles, SessionErrors) {
  test::TempDir dir;
  auto missing = create_session(dir / "none.onnx");
  ASSERT_FALSE(missing);
  // message() puts the kind's prefix before the text, while the text field read further down holds
  // the bare words.
  EXPECT_EQ(missing.error().message(), "inference error: File at `" + (dir / "none.onnx").string() + "` does not exist");
  // A folder exists but is no model: the runtime's own error.
  auto folder = create_session(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, EngineError::Kind::Inference);
  // The folder passes the existence check, so the refusal has to come from opening it as a model.
  EXPECT_EQ(folder.error().text.find("does not exist"), std::string::npos) << folder.error().text;
}

// message() is the readable form. diagnostic() names the kind and quotes its text with escapes,
// and other code builds its own messages from it, so both forms must stay exact.
TEST(EngineErrors, MessageAndDiagnosticForms) {
  EXPECT_EQ(EngineError::model_not_found("/m/a.onnx").message(), "model not found: /m/a.onnx");
  EXPECT_EQ(EngineError::model_not_found("/m/a.onnx").diagnostic(), "ModelNotFound(\"/m/a.onnx\")");
  EXPECT_EQ(EngineError::inference("x").message(), "inference error: x");
  EXPECT_EQ(EngineError::audio("x").message(), "audio error: x");
  EXPECT_EQ(EngineError::config("x").message(), "config error: x");
  EXPECT_EQ(EngineError::config("a\"b\\c\td\re\nf\x01g\xC3\xA9").diagnostic(),
            "Config(\"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\xC3\xA9\")");
  auto io = EngineError::io_error(IoError::from_errno(2));
  EXPECT_EQ(io.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(io.diagnostic(), "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  // The one kind here whose message is its text with no prefix.
  EXPECT_EQ(EngineError::other("plain").message(), "plain");
}

}  // namespace
}  // namespace qv
