// Whole model downloads: the archive route with its fallback source, the per-file route with its
// staging folder, the catalogue's computed fields and the refusals.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/support/log.hpp"
#include "models/model_catalog.hpp"
#include "models/model_download.hpp"
#include "tests/models/archive_fixture.hpp"
#include "tests/models/https_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::read_file;
using test::write_file;

// Runs run_model_download from request to installed folder for two model ids. The archive id
// fetches one tar.gz, with a second address to fall back on, and unpacks it; the quality id
// fetches five files into a ".downloading" folder that is renamed once they are all verified.
// SetUp serves the content and records matching sizes and digests in sources. context() reads
// sources when it is called, so a test must change them before that. The contexts of one test
// share a registry, which holds the cancel flags and keeps an id from being downloaded twice at
// once.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = test::make_archive(tmp / "archive.tar.gz",
                                 Json::array({Json{{"name", "parakeet-v3-int8/vocab.txt"}, {"data", "a b c"}},
                                              Json{{"name", "parakeet-v3-int8/nemo128.onnx"}, {"data", "onnx"}}}));
    server.serve("/primary/parakeet-v3-int8.tar.gz", archive);
    // Both addresses serve the same bytes, so a partial file begun from one can be continued from
    // the other.
    server.serve("/fallback/parakeet-v3-int8.tar.gz", archive);
    const char* names[] = {"encoder-model.onnx", "encoder-model.onnx.data", "decoder_joint-model.onnx", "nemo128.onnx",
                           "vocab.txt"};
    // Sizes run from 1000 to 5000 bytes and each file has its own seed, so a swapped file fails on
    // both size and digest. For example, nemo128.onnx has index 3 and therefore 4000 bytes.
    for (unsigned i = 0; i < 5; ++i) {
      files[names[i]] = test::pattern_bytes(1000 * (i + 1), i + 7);
      server.serve(hub_path(names[i]), files[names[i]]);
      // The order of this list is also the order in which the files are fetched.
      sources.high_quality_files.push_back({names[i], files[names[i]].size(), test::sha256_hex(files[names[i]])});
    }
    sources.archive_sources = {server.url("/primary/parakeet-v3-int8.tar.gz"), server.url("/fallback/parakeet-v3-int8.tar.gz")};
    // One digest covers both addresses, so a test that changes the archive must change it on both
    // or expect a mismatch.
    sources.archive_sha256 = test::sha256_hex(archive);
    sources.hub_origin = server.origin();
    sources.hub_account = "acme";
    sources.hub_revision = kRevision;
    sources.ca_file = server.ca_file().string();
  }
  // Has to match the address the download builds from the account and revision in sources;
  // otherwise the server has no such file.
  std::string hub_path(const std::string& name) const {
    return "/acme/parakeet-tdt-0.6b-v3-onnx/resolve/" + kRevision + "/" + name;
  }
  // Each call makes a new context but hands over the same registry, so two downloads in one test
  // see each other's flags. The progress callback captures the fixture, which must outlive the
  // download.
  ModelDownloadContext context() {
    ModelDownloadContext c;
    c.models_folder = models;
    c.registry = registry;
    c.sources = sources;
    c.https = model_download_options(sources);
    c.https.no_data_timeout_ms = 2000;
    c.emit_progress = [this](const std::string& id, std::uint64_t d, std::uint64_t t) {
      std::lock_guard lock(mutex);
      events.push_back({id, d, t});
    };
    return c;
  }
  // Both counts are for the whole model. On the per-file route they add up over the files instead
  // of starting again with each one.
  struct Event {
    std::string id;
    std::uint64_t downloaded, total;
  };
  std::vector<Event> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // 1000 + 2000 + 3000 + 4000 + 5000 = 15,000 bytes with the files from SetUp.
  std::uint64_t high_total() const {
    std::uint64_t sum = 0;
    for (const auto& f : sources.high_quality_files) sum += f.size;
    return sum;
  }

  test::TempDir tmp;
  // Declared after tmp because its initializer uses it. SetUp does not create the folder, and the
  // test of refusals relies on that.
  fs::path models = tmp / "corvind/models";
  test::LoopbackHttpsServer server;
  std::string archive;
  std::map<std::string, std::string> files;
  DownloadSources sources;
  std::shared_ptr<CancelRegistry> registry = std::make_shared<CancelRegistry>();
  std::mutex mutex;
  std::vector<Event> events;
};

TEST_F(RouteTest, TheArchiveRouteInstallsTheModelFolder) {
  auto done = run_model_download("parakeet-tdt-0.6b-v3", context());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_file(models / "parakeet-v3-int8/vocab.txt"), "a b c");
  EXPECT_FALSE(fs::exists(models / "parakeet-v3-int8.tar.gz.partial"));
  EXPECT_FALSE(fs::exists(models / "parakeet-v3-int8.extracting"));
  // The flag is gone once the download ends; left behind, it would make the model look busy and
  // block a later download.
  EXPECT_FALSE(registry->cancel_flag_exists("parakeet-tdt-0.6b-v3"));
  ASSERT_FALSE(seen().empty());
  EXPECT_EQ(seen().back().downloaded, archive.size());
  EXPECT_EQ(seen().back().total, archive.size());

  // Installed: nothing is fetched again.
  server.clear_requests();
  ASSERT_TRUE(run_model_download("parakeet-tdt-0.6b-v3", context()));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RouteTest, AFailingPrimarySourceFallsBackWithTheSamePartialFile) {
  server.set_rule("/primary/parakeet-v3-int8.tar.gz", {{"mode", "status"}, {"status", 503}});
  log::Capture logs;
  auto done = run_model_download("parakeet-tdt-0.6b-v3", context());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(fs::exists(models / "parakeet-v3-int8/nemo128.onnx"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::model_manager",
                            "Model download from " + sources.archive_sources[0] +
                                " failed (Download failed: HTTP 503 Service Unavailable); trying fallback"));

  // Both fail: the answer is the fallback's error; the partial file stays.
  fs::remove_all(models / "parakeet-v3-int8");
  // The successful install above removed the partial file, so a new one is written to show that
  // two failures leave it unchanged.
  write_file(models / "parakeet-v3-int8.tar.gz.partial", archive.substr(0, 100));
  // The primary's 503 rule is still in force, so now both sources fail, each with a different
  // status to tell the errors apart.
  server.set_rule("/fallback/parakeet-v3-int8.tar.gz", {{"mode", "status"}, {"status", 404}});
  auto both = run_model_download("parakeet-tdt-0.6b-v3", context());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text, "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(read_file(models / "parakeet-v3-int8.tar.gz.partial"), archive.substr(0, 100));
  EXPECT_FALSE(fs::exists(models / "parakeet-v3-int8"));
}

TEST_F(RouteTest, ADigestMismatchOnThePrimaryRestartsTheFallbackFromZero) {
  // The same length as the real archive but different bytes, so the digest is what catches it.
  server.serve("/primary/parakeet-v3-int8.tar.gz", test::pattern_bytes(archive.size()));
  auto done = run_model_download("parakeet-tdt-0.6b-v3", context());
  ASSERT_TRUE(done) << done.error().text;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/fallback/parakeet-v3-int8.tar.gz");
  // The mismatch deleted the partial file, so the fallback has nothing to resume and is asked for
  // the whole archive.
  EXPECT_EQ(requests[1].range, "");
}

TEST_F(RouteTest, OnlyARealCancellationSkipsTheFallback) {
  // A failure whose text happens to contain "cancelled" is an ordinary failure of the source.
  server.serve("/primary/parakeet-v3-int8.tar.gz",
               test::make_archive(tmp / "bad.tar.gz", Json::array({Json{{"name", "cancelled/../../evil"}, {"data", "x"}}})));
  sources.archive_sources[0] = server.url("/primary/parakeet-v3-int8.tar.gz");
  // The digest is that of the bad archive, so the download itself verifies and the failure comes
  // from unpacking.
  sources.archive_sha256 = test::sha256_hex(read_file(tmp / "bad.tar.gz"));
  // The fallback serves the same (bad) bytes: both fail, and the fallback was asked.
  server.serve("/fallback/parakeet-v3-int8.tar.gz", read_file(tmp / "bad.tar.gz"));
  auto done = run_model_download("parakeet-tdt-0.6b-v3", context());
  ASSERT_FALSE(done);
  // The cancelled flag decides whether the fallback is tried; the wording of the error plays no
  // part.
  EXPECT_FALSE(done.error().cancelled);
  EXPECT_EQ(done.error().text, "Tar entry contains unsafe path: cancelled/../../evil");
  // The verified archive stays after the failed unpacking: the fallback is asked to resume
  // past its end, refuses (416), and is fetched again from byte 0.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/fallback/parakeet-v3-int8.tar.gz");
  EXPECT_FALSE(requests[1].range.empty());
  EXPECT_EQ(requests[2].range, "");
}

TEST_F(RouteTest, AFailedDownloadLeavesInstalledModelsAlone) {
  write_file(models / "parakeet-v3-fp32/vocab.txt", "installed");
  server.set_rule("/primary/parakeet-v3-int8.tar.gz", {{"mode", "status"}, {"status", 503}});
  // The fallback stops after 10 bytes, so the two sources fail in different ways: one before a
  // body, one inside it.
  server.set_rule("/fallback/parakeet-v3-int8.tar.gz", {{"cut_after", 10}});
  ASSERT_FALSE(run_model_download("parakeet-tdt-0.6b-v3", context()));
  EXPECT_EQ(read_file(models / "parakeet-v3-fp32/vocab.txt"), "installed");
  // Index 1 is the quality model. Its folder counts as downloaded although it holds a single file,
  // since the listing does not check the contents.
  EXPECT_TRUE(list_models(models, *registry)[1].downloaded);
}

TEST_F(RouteTest, ACancelledDownloadDoesNotTryTheFallback) {
  // The gate file is not created, so the body stays paused after 50 bytes and the download keeps
  // running until it is cancelled.
  server.set_rule("/primary/parakeet-v3-int8.tar.gz", {{"pause_after", 50}, {"gate", (tmp / "never").string()}});
  // The async policy forces a separate thread. Under the default policy the call may be deferred
  // until get(), and the loop below would wait forever.
  auto running = std::async(std::launch::async, [this] { return run_model_download("parakeet-tdt-0.6b-v3", context()); });
  // Once 50 bytes are on disk the cancellation is sure to arrive in mid-body, and the size check
  // at the end is exact.
  while (!fs::exists(models / "parakeet-v3-int8.tar.gz.partial") ||
         fs::file_size(models / "parakeet-v3-int8.tar.gz.partial") < 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(registry->cancel_flag_exists("parakeet-tdt-0.6b-v3"));

  // A second download of the same id never shares the partial file.
  auto second = run_model_download("parakeet-tdt-0.6b-v3", context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "A download of this model is already running");

  // Still finds a flag, which shows that the refused second call did not remove the one belonging
  // to the running download.
  EXPECT_TRUE(registry->set_cancel_flag("parakeet-tdt-0.6b-v3"));
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().cancelled);
  EXPECT_EQ(done.error().text, "Download cancelled");
  // A single request means that neither the refused second call nor the fallback reached the
  // server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(registry->cancel_flag_exists("parakeet-tdt-0.6b-v3"));
  EXPECT_EQ(fs::file_size(models / "parakeet-v3-int8.tar.gz.partial"), 50u);
}

TEST_F(RouteTest, ThePerFileRouteStagesVerifiesAndRenames) {
  // One file is already staged and verified; another is staged with wrong bytes.
  write_file(models / "parakeet-v3-fp32.downloading/encoder-model.onnx", files["encoder-model.onnx"]);
  // A staged file is not accepted for its name alone: these bytes fail verification, so vocab.txt
  // appears among the fetched files below, while encoder-model.onnx does not.
  write_file(models / "parakeet-v3-fp32.downloading/vocab.txt", "stale words");
  auto done = run_model_download("parakeet-tdt-0.6b-v3-quality", context());
  ASSERT_TRUE(done) << done.error().text;
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_file(models / "parakeet-v3-fp32" / name), bytes) << name;
  // The staging folder is renamed rather than copied, so it is gone after success.
  EXPECT_FALSE(fs::exists(models / "parakeet-v3-fp32.downloading"));
  std::vector<std::string> fetched;
  for (const auto& r : server.requests()) fetched.push_back(fs::path(r.path).filename().string());
  EXPECT_EQ(fetched, (std::vector<std::string>{"encoder-model.onnx.data", "decoder_joint-model.onnx", "nemo128.onnx",
                                                "vocab.txt"}));
  ASSERT_FALSE(seen().empty());
  // Staged files count from the start: the first report stands at 1000 bytes, the size of
  // encoder-model.onnx, before anything is fetched.
  EXPECT_EQ(seen().front().downloaded, files["encoder-model.onnx"].size());
  EXPECT_EQ(seen().back().downloaded, high_total());
  for (const Event& e : seen()) EXPECT_EQ(e.total, high_total());
}

TEST_F(RouteTest, AFullyStagedModelNeedsNoRequest) {
  for (const auto& [name, bytes] : files) write_file(models / "parakeet-v3-fp32.downloading" / name, bytes);
  ASSERT_TRUE(run_model_download("parakeet-tdt-0.6b-v3-quality", context()));
  EXPECT_TRUE(server.requests().empty());
  // One report for each staged file, so progress reaches the full size even though nothing is
  // transferred.
  ASSERT_EQ(seen().size(), 5u);
  EXPECT_EQ(seen().back().downloaded, high_total());
  EXPECT_TRUE(fs::is_directory(models / "parakeet-v3-fp32"));
}

TEST_F(RouteTest, APerFileFailureKeepsTheStagingFolder) {
  // This is the fourth of five files, so three are already staged and verified when it fails.
  server.set_rule(hub_path("nemo128.onnx"), {{"mode", "status"}, {"status", 404}});
  auto done = run_model_download("parakeet-tdt-0.6b-v3-quality", context());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "Download failed: HTTP 404 Not Found");
  EXPECT_TRUE(fs::exists(models / "parakeet-v3-fp32.downloading/decoder_joint-model.onnx"));
  // The final folder appears only after the last file is verified, so an incomplete model is never
  // listed as downloaded.
  EXPECT_FALSE(fs::exists(models / "parakeet-v3-fp32"));
}

TEST_F(RouteTest, BodiesThatNeverEndAreBoundedBySize) {
  // Per-file route: a file passes its known size; its partial file goes, the verified ones stay.
  server.set_rule(hub_path("nemo128.onnx"), {{"no_length", true}, {"endless", true}, {"chunk", 65536}});
  auto done = run_model_download("parakeet-tdt-0.6b-v3-quality", context());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "Download failed: the server sent more than the 4000 bytes of nemo128.onnx");
  EXPECT_FALSE(fs::exists(models / "parakeet-v3-fp32.downloading/nemo128.onnx.partial"));
  EXPECT_TRUE(fs::exists(models / "parakeet-v3-fp32.downloading/decoder_joint-model.onnx"));
  EXPECT_FALSE(fs::exists(models / "parakeet-v3-fp32"));

  // Archive route: bounded by the catalogue's size with a margin (here set small); the fallback
  // then starts from byte 0.
  server.set_rule("/primary/parakeet-v3-int8.tar.gz", {{"no_length", true}, {"endless", true}, {"chunk", 65536}});
  ModelDownloadContext bounded = context();
  // Twice the real size leaves the proper archive well inside the bound, while the endless body of
  // the primary soon passes it.
  bounded.archive_max_bytes = 2 * archive.size();
  log::Capture logs;
  auto archived = run_model_download("parakeet-tdt-0.6b-v3", bounded);
  ASSERT_TRUE(archived) << archived.error().text;
  EXPECT_EQ(read_file(models / "parakeet-v3-int8/vocab.txt"), "a b c");
  // Passing the bound deletes the partial file, so the fallback is asked for the whole archive.
  EXPECT_EQ(server.requests().back().range, "");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quorvane::model_manager",
                            "bytes of parakeet-v3-int8.tar.gz); trying fallback"));
  // 64 << 20 is 67,108,864 bytes. The bound is far above the file sizes because the server may
  // have sent data the client did not read, but an endless body that was read on would pass it.
  for (std::uint64_t sent : server.bodies_sent()) EXPECT_LT(sent, 64u << 20);

  // The limit is twice the given size: 2 * 456,000,000 = 912,000,000.
  EXPECT_EQ(archive_byte_limit(456'000'000), 912'000'000u);
}

TEST_F(RouteTest, ADanglingLinkIsNoInstalledModel) {
  // The links need an existing parent folder, and the fixture does not create one.
  fs::create_directories(models);
  fs::create_symlink(tmp / "nowhere", models / "parakeet-v3-int8");
  fs::create_symlink(tmp / "nowhere", models / "parakeet-v3-fp32");
  // The link itself is there but its target is not. Existence is judged through the link, so the
  // model counts as missing.
  EXPECT_FALSE(list_models(models, *registry)[0].downloaded);
  EXPECT_FALSE(list_models(models, *registry)[1].downloaded);

  // Both routes fetch the model and put it in the link's place.
  for (const char* id : {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-quality"}) {
    SCOPED_TRACE(id);
    server.clear_requests();
    auto done = run_model_download(id, context());
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_FALSE(server.requests().empty());
  }
  // symlink_status does not follow links, so this holds only if a real directory has taken the
  // link's place.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(models / "parakeet-v3-int8")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(models / "parakeet-v3-fp32")));
  // Writing through the link would have created its target.
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  for (const ModelInfo& info : list_models(models, *registry)) EXPECT_TRUE(info.downloaded) << info.id;
}

TEST_F(RouteTest, RefusalsTouchNothing) {
  struct Case {
    std::string id;
    // Edits the sources for one case. Left empty, it means the configuration is complete and the
    // id itself is at fault.
    std::function<void(DownloadSources&)> change;
    std::string error;
  };
  // Ids are compared with upper and lower case kept apart, as the second case shows. Each of the
  // others removes one value and expects an error naming what is missing; index 4 of the file list
  // is vocab.txt.
  const std::vector<Case> cases = {
      {"moonshine-base", {}, "Unknown model: moonshine-base"},
      {"Parakeet-TDT-0.6b-v3", {}, "Unknown model: Parakeet-TDT-0.6b-v3"},
      {"parakeet-tdt-0.6b-v3", [](DownloadSources& s) { s.archive_sources.clear(); },
       "Downloads of parakeet-tdt-0.6b-v3 are not configured in this build: models/download_sources.json has no "
       "address of parakeet-v3-int8.tar.gz"},
      {"parakeet-tdt-0.6b-v3", [](DownloadSources& s) { s.archive_sha256.clear(); },
       "Downloads of parakeet-tdt-0.6b-v3 are not configured in this build: models/download_sources.json has no "
       "SHA-256 digest of parakeet-v3-int8.tar.gz"},
      {"parakeet-tdt-0.6b-v3-quality", [](DownloadSources& s) { s.hub_revision.clear(); },
       "Downloads of parakeet-tdt-0.6b-v3-quality are not configured in this build: models/download_sources.json has "
       "no model hub revision"},
      {"parakeet-tdt-0.6b-v3-quality", [](DownloadSources& s) { s.high_quality_files[4].sha256.clear(); },
       "Downloads of parakeet-tdt-0.6b-v3-quality are not configured in this build: models/download_sources.json has "
       "no SHA-256 digest of vocab.txt"},
  };
  const DownloadSources configured = sources;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Starts each case from the full configuration, so that a single value is missing at a time.
    sources = configured;
    // Calling an empty std::function throws, hence the test.
    if (c.change) c.change(sources);
    auto done = run_model_download(c.id, context());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, c.error);
    // The refusal comes before the first change on disk: not even the models folder is created.
    EXPECT_FALSE(fs::exists(models));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(registry->cancel_flag_exists(c.id));
  }
}

TEST_F(RouteTest, ListModelsReportsDiskAndRegistry) {
  // Lists the models anew on each call, so every check sees the disk and registry as they are at
  // that moment. Index 0 is the archive model, 1 the quality model.
  auto entry = [this](size_t i) { return list_models(models, *registry)[i]; };
  EXPECT_FALSE(entry(0).downloaded);
  EXPECT_EQ(entry(1).partial_size, 0u);

  write_file(models / "parakeet-v3-fp32.downloading/encoder-model.onnx", std::string(4000, 'e'));
  write_file(models / "parakeet-v3-fp32.downloading/encoder-model.onnx.data.partial", std::string(1000, 'd'));
  fs::create_directories(models / "parakeet-v3-fp32.downloading/empty-sub");
  // A link to the 4000-byte file. If links were followed, the partial size would come to 9000.
  fs::create_symlink(models / "parakeet-v3-fp32.downloading/encoder-model.onnx",
                     models / "parakeet-v3-fp32.downloading/link");
  // A plain file where the model folder belongs: the listing still reports the model as
  // downloaded, because it asks whether the path exists and not what it is.
  write_file(models / "parakeet-v3-int8", "a plain file");
  write_file(models / "parakeet-v3-int8.tar.gz.partial", std::string(77, 'p'));
  // The registered flag alone makes the model count as downloading; no transfer is running here.
  registry->register_cancel_flag("parakeet-tdt-0.6b-v3-quality");

  EXPECT_TRUE(entry(0).downloaded);
  EXPECT_FALSE(entry(0).is_downloading);
  // The size of the partial archive is reported even when the model counts as installed.
  EXPECT_EQ(entry(0).partial_size, 77u);
  EXPECT_FALSE(entry(1).downloaded);
  EXPECT_TRUE(entry(1).is_downloading);
  // 4000 bytes of the staged file plus 1000 of the partial one. The empty subfolder and the link
  // add nothing.
  EXPECT_EQ(entry(1).partial_size, 5000u);
}

}  // namespace
}  // namespace qv
