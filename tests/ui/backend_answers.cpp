// Asks the real dispatcher the questions whose answers the page and the backend must read alike
// (a permission word, download refusals, which speaker names count as taken) and writes each
// answer to ui-tests/backend/<name>.json in the build folder, in the form the page tests' double
// answers with: {"value": ...} or {"error": "..."}. The page tests that share a word with the
// backend run the page on these files (tests/ui/harness.mjs, backendAnswer()).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "models/download_sources.hpp"
#include "models/model_catalog.hpp"
#include "tests/commands/command_fixture.hpp"
#include "tests/models/archive_fixture.hpp"
#include "tests/models/https_fixture.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

Json entry(const Result<Json>& answer) {
  if (answer) return Json{{"value", *answer}};
  return Json{{"error", answer.error()}};
}

void record(const std::string& name, const Json& content) {
  const fs::path folder = build_dir() / "ui-tests" / "backend";
  fs::create_directories(folder);
  write_file(folder / (name + ".json"), content.dump(2));
}

class BackendAnswers : public CommandTest {
 protected:
  void TearDown() override { set_download_sources(built_in_download_sources().value()); }
  Result<Json> download(std::string_view id) {
    return call("download_model", Json{{"id", std::string(id)}}.dump());
  }
};

TEST_F(BackendAnswers, Permissions) {
  auto answer = call("check_permissions");
  ASSERT_TRUE(answer) << answer.error();
  record("check_permissions", entry(answer));
}

// Refusals that are no network fault (the build, the archive, a download already running) and
// network faults, each as download_model answers it.
TEST_F(BackendAnswers, DownloadFailures) {
  Json failures = Json::object();
  auto note = [&](const std::string& name, const Result<Json>& answer) {
    ASSERT_FALSE(answer) << name << " answered " << answer->dump();
    failures[name] = entry(answer);
  };
  // The shipped sources name no address.
  note("not_configured", download(kMediumModelId));

  LoopbackHttpsServer server;
  auto configure = [&](const std::string& path, const std::string& bytes) {
    DownloadSources s;
    s.archive_sources = {server.url(path)};
    s.archive_sha256 = sha256_hex(bytes);
    s.ca_file = server.ca_file().string();
    set_download_sources(s);
  };
  const std::string unsafe =
      make_archive(dir / "unsafe.tar.gz", Json::array({Json{{"name", "../evil.txt"}, {"data", "x"}}}));
  server.serve("/unsafe.tar.gz", unsafe);
  configure("/unsafe.tar.gz", unsafe);
  note("unsafe_archive", download(kMediumModelId));

  const std::string link = make_archive(
      dir / "link.tar.gz", Json::array({Json{{"name", "m/link"}, {"type", "symlink"}, {"target", "/etc/passwd"}}}));
  server.serve("/link.tar.gz", link);
  configure("/link.tar.gz", link);
  note("archive_link", download(kMediumModelId));

  {
    auto running = context.state->cancel_registry->register_cancel_flag_if_absent(std::string(kMediumModelId));
    ASSERT_TRUE(running);
    note("already_running", download(kMediumModelId));
    context.state->cancel_registry->remove_cancel_flag(std::string(kMediumModelId));
  }

  server.set_rule("/unavailable.tar.gz", {{"mode", "status"}, {"status", 503}});
  configure("/unavailable.tar.gz", "bytes");
  note("http_503", download(kMediumModelId));

  DownloadSources closed;
  closed.archive_sources = {"https://127.0.0.1:1/parakeet-v3-int8.tar.gz"};
  closed.archive_sha256 = sha256_hex("bytes");
  closed.ca_file = server.ca_file().string();
  set_download_sources(closed);
  note("unreachable", download(kMediumModelId));

  record("download_model", failures);
}

// The model list and the update check of the build users get: no download source and no update
// service address.
TEST_F(BackendAnswers, BuildWithoutSources) {
  auto models = call("list_models");
  ASSERT_TRUE(models) << models.error();
  record("list_models", entry(models));
  auto update = call("force_check_update");
  ASSERT_FALSE(update) << update->dump();
  record("force_check_update", entry(update));
}

// A meeting's segments, and for each rename the answer of rename_speaker without the merge flag:
// the backend refuses a name another speaker already has.
TEST_F(BackendAnswers, SpeakerNamesTaken) {
  insert_meeting(db(), "m1");
  // Each rename is asked of the same speakers: the answers must not depend on their order.
  auto reset = [&] {
    exec(db(), "DELETE FROM transcript_segments WHERE meeting_id = 'm1'");
    double start = 0;
    for (const char* speaker : {"You", "Alex", "Speaker 2", "\xC3\x89mile", "Speaker 3"}) {
      insert_segment(db(), "m1", start, std::string("Words from ") + speaker, std::string(speaker));
      start += 2;
    }
  };
  reset();
  auto segments = call("get_meeting_transcript_segments", R"({"id":"m1"})");
  ASSERT_TRUE(segments) << segments.error();
  const std::pair<const char*, const char*> renames[] = {
      {"Speaker 2", "alex"},      {"Speaker 2", "ALEX"},      {"Speaker 2", "Alex"},
      {"Speaker 2", "  aLeX  "},  {"Speaker 2", "speaker 2"}, {"Speaker 2", "\xC3\xA9mile"},
      {"Speaker 2", "SPEAKER 3"}, {"Speaker 2", "Bea"},       {"Speaker 2", "you"},
  };
  Json cases = Json::array();
  for (auto [from, to] : renames) {
    reset();
    auto answer = call("rename_speaker", Json{{"meetingId", "m1"}, {"currentName", from}, {"newName", to},
                                              {"merge", false}}.dump());
    cases.push_back(Json{{"from", from}, {"to", to}, {"answer", entry(answer)}});
  }
  record("rename_speaker", Json{{"segments", *segments}, {"cases", cases}});
}

}  // namespace
}  // namespace qv::test
