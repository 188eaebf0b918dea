// The model, speaker-detection and update commands through the dispatcher.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/data_folders.hpp"
#include "models/download_sources.hpp"
#include "tests/commands/command_fixture.hpp"
#include "tests/models/archive_fixture.hpp"
#include "tests/models/https_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Fixture for the model and update commands. The download sources are one process-wide setting, so
// a test chooses its situation by calling serve_archive() first, or by not calling it and running
// with the sources built into the program.
class ModelCommandsTest : public test::CommandTest {
 protected:
  // The sources set by serve_archive() outlive the fixture object. Without this reset a later test
  // would still point at the address of a loopback server that is gone, and the tests that expect
  // no address would fail.
  void TearDown() override { set_download_sources(built_in_download_sources().value()); }
  // Packs a one-file archive, serves it on the loopback server and makes it the only archive
  // source. The high-quality file fields of the new sources stay at their defaults, which is why
  // the second model still counts as not downloadable. Call it before the command under test.
  void serve_archive() {
    archive = test::make_archive(dir / "a.tar.gz", Json::array({Json{{"name", "m/vocab.txt"}, {"data", "x y"}}}));
    server.serve("/parakeet-v3-int8.tar.gz", archive);
    DownloadSources s;
    s.archive_sources = {server.url("/parakeet-v3-int8.tar.gz")};
    // The digest comes from the very bytes being served, so the list can be compared with it and
    // the install has a matching value to check against.
    s.archive_sha256 = test::sha256_hex(archive);
    // The loopback server has its own certificate authority, so the client needs this file to
    // accept its certificate.
    s.ca_file = server.ca_file().string();
    set_download_sources(s);
  }
  test::LoopbackHttpsServer server;
  // Kept after serving because the tests compare its size and digest with what the commands
  // report.
  std::string archive;
};

TEST_F(ModelCommandsTest, ListModelsAnswersTheCatalogueInItsJsonForm) {
  serve_archive();
  auto list = call("list_models");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  std::vector<std::string> keys;
  // Collecting the keys in a vector makes the comparison strict: an added, dropped or reordered
  // key fails, not just a missing one.
  for (const auto& [k, v] : (*list)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "engine_type", "size_bytes", "downloaded", "is_downloading",
                                            "partial_size", "description", "is_custom", "filename", "is_directory",
                                            "sha256", "download_available", "model_folder", "model_files"}));
  EXPECT_EQ((*list)[0]["sha256"], test::sha256_hex(archive));
  EXPECT_EQ((*list)[1]["id"], "parakeet-tdt-0.6b-v3-quality");
  // The same number is asserted in TheShippedFileReadsAndHoldsTheFileTable as the sum of the five
  // high-quality files, so a change to that table has to be carried through to both tests.
  EXPECT_EQ((*list)[1]["size_bytes"], 2'549'945'622u);
  // The key is left out altogether for this model; a null value would fail here.
  EXPECT_FALSE((*list)[1].contains("sha256"));
  EXPECT_EQ((*list)[0]["downloaded"], false);
  // The archive is served; the high-quality files are not.
  EXPECT_EQ((*list)[0]["download_available"], true);
  EXPECT_EQ((*list)[1]["download_available"], false);
  EXPECT_EQ((*list)[0]["model_folder"], (models_dir() / "parakeet-v3-int8").string());
  // This order differs from the order of the file table in the download sources, where
  // nemo128.onnx comes fourth, so the two lists cannot be swapped for each other.
  EXPECT_EQ((*list)[1]["model_files"], Json::array({"nemo128.onnx", "encoder-model.onnx", "encoder-model.onnx.data",
                                                      "decoder_joint-model.onnx", "vocab.txt"}));
}

// The build users get names no source: the page learns it from the list, before any press.
TEST_F(ModelCommandsTest, ListModelsSaysWhenThisBuildCannotDownload) {
  auto list = call("list_models");
  ASSERT_TRUE(list) << list.error();
  for (const auto& entry : *list) {
    EXPECT_EQ(entry["download_available"], false) << entry["id"];
    // The folder is reported even though nothing has been downloaded, and its last part is the
    // entry's own filename.
    EXPECT_EQ(entry["model_folder"], (models_dir() / entry["filename"].get<std::string>()).string());
  }
  EXPECT_EQ((*list)[0]["model_files"],
            Json::array({"nemo128.onnx", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"}));
}

// Follows one install from request to files and events, then repeats it to show that a finished
// model is not fetched again.
TEST_F(ModelCommandsTest, DownloadModelInstallsAndTellsThePage) {
  serve_archive();
  auto answer = call("download_model", R"({"id":"parakeet-tdt-0.6b-v3"})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The archive stores this file as m/vocab.txt, yet it lands in parakeet-v3-int8: the archive's
  // top folder is replaced by the folder of the model.
  EXPECT_EQ(test::read_file(models_dir() / "parakeet-v3-int8/vocab.txt"), "x y");
  auto progress = shell.events_named("model-download-progress");
  ASSERT_FALSE(progress.empty());
  // Only the last progress event is compared, since the number of steps is left open. It must
  // report the full archive size both as downloaded and as total.
  EXPECT_EQ(progress.back().payload,
            fmt::format(R"({{"id":"parakeet-tdt-0.6b-v3","downloaded":{},"total":{}}})", archive.size(), archive.size()));
  EXPECT_TRUE(progress.back().main_only);
  auto complete = shell.events_named("model-download-complete");
  ASSERT_EQ(complete.size(), 1u);
  // The payload is JSON text, so the quotes around the id are part of the expected value.
  EXPECT_EQ(complete[0].payload, R"("parakeet-tdt-0.6b-v3")");

  // Already installed: no request, and the page still hears of completion.
  server.clear_requests();
  ASSERT_TRUE(call("download_model", R"({"id":"parakeet-tdt-0.6b-v3"})"));
  // The request log was cleared just before the second call, so an empty log proves that this call
  // contacted no server.
  EXPECT_TRUE(server.requests().empty());
  // The shell's event log is not cleared: one event is from the first call and one from the
  // second.
  EXPECT_EQ(shell.events_named("model-download-complete").size(), 2u);
  EXPECT_EQ((*call("list_models"))[0]["downloaded"], true);
}

// Runs with the built-in sources, because serve_archive() is not called. An unknown id, a missing
// id and a known id without an address each get their own message.
TEST_F(ModelCommandsTest, DownloadRefusalsAndCancelWithoutADownload) {
  EXPECT_EQ(refusal("download_model", R"({"id":"moonshine-base"})"), "Unknown model: moonshine-base");
  EXPECT_EQ(refusal("download_model", "{}"),
            "invalid args `id` for command `download_model`: command download_model missing required key id");
  // The shipped sources name no address: the answer says which file a packager fills in.
  EXPECT_EQ(refusal("download_model", R"({"id":"parakeet-tdt-0.6b-v3"})"),
            "Downloads of parakeet-tdt-0.6b-v3 are not configured in this build: models/download_sources.json has no "
            "address of parakeet-v3-int8.tar.gz");
  EXPECT_TRUE(shell.events_named("model-download-complete").empty());
  // Cancelling with nothing in progress is an ordinary false, not an error.
  EXPECT_EQ(*call("cancel_model_download", R"({"id":"parakeet-tdt-0.6b-v3"})"), Json(false));
  // None of the refused downloads may leave even an empty models folder behind.
  EXPECT_FALSE(fs::exists(models_dir()));
}

TEST_F(ModelCommandsTest, SpeakerDetectionDownloadsAreRetired) {
  // The second round shows that a refusal leaves nothing behind that changes the next answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(refusal("download_speaker_detection_models"),
              "Automatic speaker labeling and local AI notes are no longer available");
  }
  EXPECT_EQ(*call("cancel_speaker_detection_download"), Json(false));
  EXPECT_FALSE(fs::exists(models_dir() / "speaker-detection"));
  // Checked last, so it covers both refusals and the cancel: none of them sent the page an event.
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(ModelCommandsTest, UpdateCommandsWithoutAnUpdateService) {
  auto status = call("get_update_status");
  ASSERT_TRUE(status) << status.error();
  // With no service to ask, the latest version repeats the current one. The whole text is
  // compared, so key order and the empty description count too.
  EXPECT_EQ(status->dump(),
            R"({"update_available":false,"latest_version":"0.3.4","description":"","current_version":"0.3.4","managed_by_store":false})");
  EXPECT_EQ(refusal("force_check_update"),
            "Could not start the update check: this build has no update service address (models/download_sources.json)");
}

TEST(DownloadSourcesFile, TheShippedFileReadsAndHoldsTheFileTable) {
  auto sources = built_in_download_sources();
  ASSERT_TRUE(sources) << sources.error();
  // The sum is past the range of a signed 32-bit integer, hence the wide type.
  std::uint64_t total = 0;
  std::vector<std::string> names;
  for (const auto& f : sources->high_quality_files) {
    total += f.size;
    names.push_back(f.name);
  }
  EXPECT_EQ(total, 2'549'945'622u);
  EXPECT_EQ(names, (std::vector<std::string>{"encoder-model.onnx", "encoder-model.onnx.data", "decoder_joint-model.onnx",
                                             "nemo128.onnx", "vocab.txt"}));
}

// Each text carries one unacceptable value, such as an origin with plain http or with a path, a
// file name that climbs out of its folder, a page source with a semicolon in it, or a root that is
// not an object.
TEST(DownloadSourcesFile, MalformedValuesAreRefused) {
  for (const char* bad : {
           R"({"update_origin":"http://updates.example"})",
           R"({"update_origin":"https://updates.example/api"})",
           R"({"medium_archive":{"sources":["https://h/model.zip"]}})",
           R"({"medium_archive":{"sha256":"ABC"}})",
           R"({"high_quality":{"account":"../x"}})",
           R"({"high_quality":{"revision":"main"}})",
           R"({"high_quality":{"files":[{"name":"../vocab.txt","size":1}]}})",
           R"({"page_connect_sources":["https://a; script-src *"]})",
           "[1]",
       }) {
    auto parsed = parse_download_sources(bad);
    // An assertion rather than an expectation, because the next line reads the error, which exists
    // only when parsing failed.
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().starts_with("Invalid download sources: ")) << parsed.error();
  }
  // The counterpart to the refusals: a port in the origin and a wildcard host are accepted, and
  // the sections left out are not required.
  auto good = parse_download_sources(
      R"({"update_origin":"https://u.example:8443","page_connect_sources":["https://a.example","https://*.b.example"]})");
  ASSERT_TRUE(good) << good.error();
  // The entries are joined by single spaces in the order of the file.
  EXPECT_EQ(page_connect_sources(*good), "https://a.example https://*.b.example");
}

}  // namespace
}  // namespace qv
