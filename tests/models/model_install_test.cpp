// Unpacking and installing verified downloads: the model folder rule, refused entries and what
// stays on disk after a failure.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "app/support/log.hpp"
#include "models/model_install.hpp"
#include "tests/models/archive_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::read_file;
using test::write_file;

// Builds small archives from JSON entry lists, unpacks them with unpack_model_archive and checks
// the resulting folder, the error text and the log. The fixture names three siblings in a
// temporary models folder: the downloaded archive, the folder it is extracted to and the final
// model folder. Success removes the first two; the failures checked here leave the archive in
// place and the model folder absent or as it was. Tests that loop over cases wipe the models
// folder first, since each round leaves files behind. The InstallDownload tests cover the plain
// file move and the path helpers.
Json file(const std::string& name, const std::string& data = "x") { return {{"name", name}, {"data", data}}; }
Json dir(const std::string& name) { return {{"name", name}, {"type", "dir"}}; }

class UnpackTest : public ::testing::Test {
 protected:
  fs::path models() const { return tmp.path() / "models"; }
  fs::path destination() const { return models() / "parakeet-v3-int8"; }
  fs::path partial() const { return models() / "parakeet-v3-int8.tar.gz.partial"; }
  fs::path extracting() const { return models() / "parakeet-v3-int8.extracting"; }
  // Writes the archive under the name a finished download has, since that is the path handed to
  // the unpacking. The models folder is created first because a test may have just removed it.
  void archive(const Json& entries) {
    fs::create_directories(models());
    test::make_archive(partial(), entries);
  }
  // Gives paths relative to the folder, directories included. They are sorted because directory
  // iteration has no fixed order, and the tests compare whole lists.
  std::vector<std::string> listing(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir tmp;
};

TEST_F(UnpackTest, TheModelFolderFollowsTheArchiveLayout) {
  struct Case {
    const char* what;
    Json entries;
    std::vector<std::string> installed;
  };
  // A single top folder is stripped whatever its name, and a leading "./" does not count as a
  // folder. A loose file beside that folder is dropped, so README is missing from the result. With
  // two top folders nothing is stripped, and both appear inside the model folder.
  const std::vector<Case> cases = {
      {"one top folder named like the model",
       Json::array({dir("parakeet-v3-int8"), file("parakeet-v3-int8/nemo128.onnx"), file("parakeet-v3-int8/vocab.txt")}),
       {"nemo128.onnx", "vocab.txt"}},
      {"files at the top level", Json::array({file("nemo128.onnx"), file("vocab.txt")}), {"nemo128.onnx", "vocab.txt"}},
      {"one top folder of another name, with ./ prefixes",
       Json::array({file("./model/nemo128.onnx"), file("./model/sub/vocab.txt")}),
       {"nemo128.onnx", "sub", "sub/vocab.txt"}},
      {"a top folder and a loose file", Json::array({file("model/vocab.txt"), file("README")}), {"vocab.txt"}},
      {"two top folders", Json::array({file("a/one.onnx"), file("b/two.onnx")}), {"a", "a/one.onnx", "b", "b/two.onnx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(models());
    archive(c.entries);
    log::Capture logs;
    auto done = unpack_model_archive(partial(), destination());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(listing(destination()), c.installed);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(extracting()));
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane::model_manager",
                              "Extracting archive to temp dir: " + extracting().string()));
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane::model_manager",
                              "Extraction complete: " + destination().string()));
  }
}

TEST_F(UnpackTest, ALeftoverTemporaryFolderAndAnOldModelFolderAreReplaced) {
  archive(Json::array({file("m/vocab.txt", "new")}));
  write_file(extracting() / "stale.bin", "old");
  write_file(destination() / "old.onnx", "old");
  // A leftover that is a link: the link goes, never what it points at.
  fs::create_directories(tmp.path() / "elsewhere");
  write_file(tmp.path() / "elsewhere/keep.txt", "keep");
  // The path has to be free before a link can be created there.
  fs::remove_all(extracting());
  fs::create_directory_symlink(tmp.path() / "elsewhere", extracting());
  auto done = unpack_model_archive(partial(), destination());
  ASSERT_TRUE(done) << done.error();
  // The old model folder is replaced as a whole. A merge would leave old.onnx in this list.
  EXPECT_EQ(listing(destination()), std::vector<std::string>{"vocab.txt"});
  EXPECT_EQ(read_file(destination() / "vocab.txt"), "new");
  EXPECT_EQ(read_file(tmp.path() / "elsewhere/keep.txt"), "keep");
}

TEST_F(UnpackTest, UnsafeEntriesStopTheUnpackingAndTouchNothingOutside) {
  struct Case {
    const char* what;
    Json bad;
    std::string error;
  };
  // The second path looks harmless at its start: "m/.." leads back to the extraction folder, and
  // the next ".." leaves it. Links and special files are refused by type, even the hard link whose
  // target lies inside the archive.
  const std::vector<Case> cases = {
      {"parent folder", file("../evil.txt"), "Tar entry contains unsafe path: ../evil.txt"},
      {"parent folder inside", file("m/../../evil.txt"), "Tar entry contains unsafe path: m/../../evil.txt"},
      {"absolute path", file("/tmp/evil.txt"), "Tar entry contains unsafe path: /tmp/evil.txt"},
      {"symbolic link", {{"name", "m/link"}, {"type", "symlink"}, {"target", "/etc"}},
       "Tar entry is a link or a special file: m/link"},
      {"hard link", {{"name", "m/hard"}, {"type", "hardlink"}, {"target", "m/ok.txt"}},
       "Tar entry is a link or a special file: m/hard"},
      {"device", {{"name", "m/null"}, {"type", "chr"}}, "Tar entry is a link or a special file: m/null"},
      {"fifo", {{"name", "m/pipe"}, {"type", "fifo"}}, "Tar entry is a link or a special file: m/pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(models());
    // The refused entry sits between two good ones. The first shows that entries are written in
    // order, and the missing last one that unpacking stops at the bad entry instead of skipping
    // it.
    archive(Json::array({file("m/ok.txt"), c.bad, file("m/after.txt")}));
    auto done = unpack_model_archive(partial(), destination());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_TRUE(fs::exists(partial()));
    // What was extracted before the refusal stays on disk; a leftover like this is replaced by the
    // next unpacking.
    EXPECT_TRUE(fs::exists(extracting() / "m/ok.txt"));
    EXPECT_FALSE(fs::exists(extracting() / "m/after.txt"));
    EXPECT_FALSE(fs::exists(models().parent_path() / "evil.txt"));
  }
}

TEST_F(UnpackTest, AFailedUnpackingLeavesAnInstalledFolderAlone) {
  write_file(destination() / "vocab.txt", "installed");
  // The good vocab.txt comes first, so its new content is already extracted when the bad entry
  // fails. The installed copy survives because the model folder is not touched until all entries
  // have passed.
  archive(Json::array({file("m/vocab.txt", "new"), file("../evil.txt")}));
  ASSERT_FALSE(unpack_model_archive(partial(), destination()));
  EXPECT_EQ(read_file(destination() / "vocab.txt"), "installed");
}

TEST_F(UnpackTest, ALinkEntryCannotCarryALaterFileOutside) {
  // The classic escape: a link to a folder outside, then a file "through" it.
  archive(Json::array({Json{{"name", "m/out"}, {"type", "symlink"}, {"target", tmp.path().string()}},
                       file("m/out/escaped.txt")}));
  // The link itself is refused, so the second entry is never reached. Its name holds no ".." and
  // is not absolute, so a check of names alone would let it through.
  EXPECT_FALSE(unpack_model_archive(partial(), destination()));
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped.txt"));
}

TEST_F(UnpackTest, PermissionBitsAreMasked) {
  // 06777 is setuid, setgid and write access for everyone; 01777 below is the sticky bit with the
  // same access. Both come out as 0755.
  archive(Json::array({Json{{"name", "m/tool"}, {"data", "x"}, {"mode", 06777}},
                       Json{{"name", "m/sub"}, {"type", "dir"}, {"mode", 01777}}, file("m/sub/a.txt")}));
  ASSERT_TRUE(unpack_model_archive(partial(), destination()));
  struct stat st{};
  ASSERT_EQ(stat((destination() / "tool").c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits in the comparison. With 0777 a
  // surviving setuid bit would go unnoticed.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((destination() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UnpackTest, DamagedArchivesFailWithTheReadersText) {
  archive(Json::array({Json{{"name", "m/a.onnx"}, {"size", 1 << 20}}, Json{{"name", "m/b.onnx"}, {"size", 1 << 20}}}));
  std::string bytes = read_file(partial());
  // Half of a compressed archive breaks off inside the stream, so reading starts normally and
  // fails later. The plain text further down is no archive from its first byte.
  write_file(partial(), bytes.substr(0, bytes.size() / 2));
  auto done = unpack_model_archive(partial(), destination());
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().empty());
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_TRUE(fs::exists(partial()));

  write_file(partial(), "not an archive at all");
  EXPECT_FALSE(unpack_model_archive(partial(), destination()));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(UnpackTest, AnEntryLargerThanTheSpaceLeftFailsWithTheSystemsText) {
  // Built before the limit is lowered, so the limit affects the unpacking alone. The small entry
  // fits; the big one has 4 MiB against a limit of 1 MiB.
  archive(Json::array({file("m/small.txt"), Json{{"name", "m/big.onnx"}, {"size", 4 << 20}}}));
  // Ignoring the signal turns a write past the limit into an ordinary error; its default action
  // would end the test process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  limited.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &limited);
  auto done = unpack_model_archive(partial(), destination());
  // Restored before the first ASSERT, which could otherwise return with the limit still in force
  // for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("File too large"), std::string::npos) << done.error();
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_TRUE(fs::exists(partial()));
}

TEST(InstallDownload, APlainFileIsMovedIntoPlace) {
  test::TempDir tmp;
  write_file(tmp / "vocab.txt.partial", "words");
  log::Capture logs;
  // The first argument is false for a download that is not an archive, so the file is moved and
  // not unpacked.
  ASSERT_TRUE(install_download(false, tmp / "vocab.txt.partial", tmp / "vocab.txt"));
  EXPECT_EQ(read_file(tmp / "vocab.txt"), "words");
  EXPECT_FALSE(fs::exists(tmp / "vocab.txt.partial"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane::model_manager", "Download complete: " + (tmp / "vocab.txt").string()));
  // A missing source comes back as a failed result, not as an exception.
  EXPECT_FALSE(install_download(false, tmp / "missing.partial", tmp / "missing"));
}

TEST(InstallDownload, PathHelpers) {
  EXPECT_TRUE(has_parent_component("../a"));
  EXPECT_TRUE(has_parent_component("a/../b"));
  EXPECT_TRUE(has_parent_component("a/.."));
  // Path components are compared whole: "..b" and "c.." contain two dots but are ordinary names.
  EXPECT_FALSE(has_parent_component("a/..b/c.."));
  test::TempDir tmp;
  fs::create_directories(tmp / "one");
  fs::create_directories(tmp / "two");
  write_file(tmp / "file", "x");
  fs::create_directory_symlink(tmp / "one", tmp / "link");
  // Neither the plain file nor the link is listed, although the link points to a directory.
  auto folders = list_subdirectories(tmp.path());
  ASSERT_TRUE(folders);
  std::vector<std::string> names;
  for (const auto& p : *folders) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  // A missing folder is an error, which callers can tell apart from an empty list.
  EXPECT_FALSE(list_subdirectories(tmp / "missing"));
}

}  // namespace
}  // namespace qv
