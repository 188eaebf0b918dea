/*
 * Checks how command arguments are read from an InvokeCall and the exact text of the refusals.
 * call_with builds a call from JSON text; a table then runs one reader per row, with as_json
 * turning results of different types into JSON so that one loop can compare them. Bytes payloads
 * and arguments read as a record have tests of their own. The refusals name the key and the
 * command before the reason.
 */
#include <gtest/gtest.h>

#include "commands/args.hpp"

namespace qv::commands {
namespace {

InvokeCall call_with(std::string_view args_json, std::string command = "some_command") {
  InvokeCall call;
  call.command = std::move(command);
  call.arguments = json::Json::parse(args_json);
  return call;
}

// One reader applied to one argument object: either the value it reads (as compact JSON) or
// the refusal text.
struct Case {
  const char* name;
  const char* args;
  std::function<Result<json::Json>(const InvokeCall&)> read;
  const char* expected_value;  // nullptr: a refusal is expected
  // Compared only when expected_value is nullptr. The text "null" in that field is a value, not a
  // refusal: it is what an unset optional reads as.
  const char* expected_refusal;
};

template <class T>
Result<json::Json> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  return json::Json(*r);
}
// Preferred over the template above for optional results, being the more specialised. It keeps
// three outcomes apart: a refusal is passed on, an unset optional becomes JSON null, a set one
// becomes its value. An absent key and an explicit null thus look the same in the table.
template <class T>
Result<json::Json> as_json(Result<std::optional<T>> r) {
  if (!r) return fail(r.error());
  if (!*r) return json::Json(nullptr);
  return json::Json(**r);
}

// Optional readers accept an absent key or null, but still refuse a value of the wrong type.
// Numbers in quotes are not converted. For u32 there are two kinds of refusal: 4294967296 and -1
// are integers out of range and give "invalid value", while 3.5 gives "invalid type". The f64
// reader takes the integer 12 and yields 12.0.
TEST(ArgumentReaders, AcceptAndRefuseTable) {
  auto text = [](const InvokeCall& c) { return as_json(arg_string(c, "title")); };
  auto opt_text = [](const InvokeCall& c) { return as_json(arg_optional_string(c, "microphoneName")); };
  auto flag = [](const InvokeCall& c) { return as_json(arg_bool(c, "merge")); };
  auto opt_flag = [](const InvokeCall& c) { return as_json(arg_optional_bool(c, "allowLowMemory")); };
  auto number = [](const InvokeCall& c) { return as_json(arg_f64(c, "startSeconds")); };
  auto u32 = [](const InvokeCall& c) { return as_json(arg_u32(c, "line")); };
  auto opt_u32 = [](const InvokeCall& c) { return as_json(arg_optional_u32(c, "hours")); };
  // arg_value hands over the JSON itself, so it needs no as_json, and it accepts null where
  // arg_string refuses it.
  auto value = [](const InvokeCall& c) { return arg_value(c, "updates"); };

  const std::string pre = "invalid args ";
  std::vector<Case> cases = {
      {"text", R"({"title":"Weekly"})", text, R"("Weekly")", nullptr},
      {"text empty", R"({"title":""})", text, R"("")", nullptr},
      {"text missing", R"({})", text, nullptr,
       "invalid args `title` for command `some_command`: command some_command missing required key title"},
      {"text null", R"({"title":null})", text, nullptr,
       "invalid args `title` for command `some_command`: invalid type: null, expected a string"},
      {"text number", R"({"title":5})", text, nullptr,
       "invalid args `title` for command `some_command`: invalid type: integer `5`, expected a string"},
      {"key case differs", R"({"Title":"x"})", text, nullptr,
       "invalid args `title` for command `some_command`: command some_command missing required key title"},
      {"opt text", R"({"microphoneName":"USB"})", opt_text, R"("USB")", nullptr},
      {"opt text absent", R"({})", opt_text, "null", nullptr},
      {"opt text null", R"({"microphoneName":null})", opt_text, "null", nullptr},
      {"opt text number", R"({"microphoneName":3})", opt_text, nullptr,
       "invalid args `microphoneName` for command `some_command`: invalid type: integer `3`, expected a string"},
      {"bool", R"({"merge":false})", flag, "false", nullptr},
      {"bool text", R"({"merge":"true"})", flag, nullptr,
       "invalid args `merge` for command `some_command`: invalid type: string \"true\", expected a boolean"},
      {"bool absent", R"({"foo":1})", flag, nullptr,
       "invalid args `merge` for command `some_command`: command some_command missing required key merge"},
      {"opt bool absent", R"({})", opt_flag, "null", nullptr},
      {"opt bool null", R"({"allowLowMemory":null})", opt_flag, "null", nullptr},
      {"opt bool true", R"({"allowLowMemory":true})", opt_flag, "true", nullptr},
      {"opt bool text", R"({"allowLowMemory":"yes"})", opt_flag, nullptr,
       "invalid args `allowLowMemory` for command `some_command`: invalid type: string \"yes\", expected a boolean"},
      {"f64 integer", R"({"startSeconds":12})", number, "12.0", nullptr},
      {"f64 fraction", R"({"startSeconds":-0.25})", number, "-0.25", nullptr},
      {"f64 text", R"({"startSeconds":"12"})", number, nullptr,
       "invalid args `startSeconds` for command `some_command`: invalid type: string \"12\", expected f64"},
      {"u32 zero", R"({"line":0})", u32, "0", nullptr},
      {"u32 max", R"({"line":4294967295})", u32, "4294967295", nullptr},
      {"u32 over", R"({"line":4294967296})", u32, nullptr,
       "invalid args `line` for command `some_command`: invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", R"({"line":-1})", u32, nullptr,
       "invalid args `line` for command `some_command`: invalid value: integer `-1`, expected u32"},
      {"u32 fraction", R"({"line":3.5})", u32, nullptr,
       "invalid args `line` for command `some_command`: invalid type: floating point `3.5`, expected u32"},
      {"opt u32 null", R"({"hours":null})", opt_u32, "null", nullptr},
      {"opt u32 48", R"({"hours":48})", opt_u32, "48", nullptr},
      {"opt u32 bool", R"({"hours":true})", opt_u32, nullptr,
       "invalid args `hours` for command `some_command`: invalid type: boolean `true`, expected u32"},
      {"value null accepted", R"({"updates":null})", value, "null", nullptr},
      {"value object", R"({"updates":{"theme":"dark"}})", value, R"({"theme":"dark"})", nullptr},
      {"value absent", R"({})", value, nullptr,
       "invalid args `updates` for command `some_command`: command some_command missing required key updates"},
      // Arguments that are not an object read every key as absent.
      {"not an object, required", R"([1,2])", text, nullptr,
       "invalid args `title` for command `some_command`: command some_command missing required key title"},
      {"not an object, optional", R"("x")", opt_text, "null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.read(call_with(c.args));
    if (c.expected_value) {
      // A failed ASSERT returns from the test, so later rows are not run; it also keeps the next
      // line from reading a result that holds no value.
      ASSERT_TRUE(result.has_value()) << result.error();
      // Comparing the text keeps number types apart: 12.0 does not match 12.
      EXPECT_EQ(json::to_compact(*result), c.expected_value);
    } else {
      ASSERT_FALSE(result.has_value()) << json::to_compact(*result);
      EXPECT_EQ(result.error(), c.expected_refusal);
    }
  }
}

TEST(ArgumentReaders, BytesPayloadRefusesEveryKey) {
  InvokeCall call;
  call.command = "import_audio_file";
  call.bytes_payload = true;
  const std::string reason =
      "invalid args `path` for command `import_audio_file`: command import_audio_file expected a value for key path "
      "but the IPC call used a bytes payload";
  EXPECT_EQ(arg_string(call, "path").error(), reason);
  // Unlike an absent key, which an optional reader turns into null, a bytes payload is an error
  // for it too.
  EXPECT_EQ(arg_optional_string(call, "path").error(), reason);
}

struct Sample {
  std::string name;
};
// read_object fills s.name in place and s is returned only on success, so a half-read record does
// not get out. The "struct Sample" text is what follows "expected" when the value is null.
Result<Sample> read_sample(const json::Json& v) {
  Sample s;
  auto st = json::read_object(v, "struct Sample", {json::required("name", s.name, &json::read_string)});
  if (!st) return fail(st.error());
  return s;
}

// The record reader's own message is kept and put after the usual prefix with key and command. The
// extra key x in the first object is ignored, whereas a missing name is refused.
TEST(ArgumentReaders, RecordObject) {
  EXPECT_EQ(arg_record(call_with(R"({"template":{"name":"A","x":1}})"), "template", &read_sample)->name, "A");
  EXPECT_EQ(arg_record(call_with(R"({"template":{}})"), "template", &read_sample).error(),
            "invalid args `template` for command `some_command`: missing field `name`");
  EXPECT_EQ(arg_record(call_with(R"({"template":null})"), "template", &read_sample).error(),
            "invalid args `template` for command `some_command`: invalid type: null, expected struct Sample");
}

}  // namespace
}  // namespace qv::commands
