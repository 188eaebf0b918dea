#include <gtest/gtest.h>

#include <filesystem>

#include "shell/asset_scope.hpp"
#include "tests/support/test_support.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

class AssetScopeTest : public ::testing::Test {
 protected:
  AssetScopeTest() {
    fs::create_directories(home.home() / "rec" / "2026-01-01 1000 Sync");
    fs::create_directories(home.home() / "private");
    test::write_file(track(), "RIFF");
    test::write_file(home.home() / "private" / "secret.txt", "secret");
    test::write_file(home.home() / "rec" / "top.wav", "RIFF");
  }
  fs::path track() const { return home.home() / "rec" / "2026-01-01 1000 Sync" / "microphone.wav"; }

  test::TempHome home;
  AssetScope scope;
};

TEST_F(AssetScopeTest, ServesCanonicalFilesInsideAllowedFolders) {
  ASSERT_TRUE(scope.allow(home.home() / "rec", true));
  EXPECT_EQ(scope.resolve(track().string()).value(), fs::canonical(track()));
  // A path that wanders out and back in is still the same file.
  auto detour = home.home() / "private" / ".." / "rec" / "2026-01-01 1000 Sync" / "microphone.wav";
  EXPECT_TRUE(scope.resolve(detour.string()).has_value());

  struct Refused {
    std::string path;
    std::string reason;
  };
  for (const Refused& r : {
           Refused{(home.home() / "rec" / ".." / "private" / "secret.txt").string(), "outside the allowed folders"},
           Refused{(home.home() / "rec").string(), "not a file"},
           Refused{(home.home() / "rec" / "missing.wav").string(), "no such file"},
           Refused{"rec/top.wav", "not an absolute path"},
           Refused{"", "not an absolute path"},
           Refused{std::string("/tmp/a\0b", 8), "not an absolute path"},
       }) {
    auto resolved = scope.resolve(r.path);
    ASSERT_FALSE(resolved.has_value()) << r.path;
    EXPECT_EQ(resolved.error(), r.reason) << r.path;
  }
}

TEST_F(AssetScopeTest, SymbolicLinksOutOfTheFolderAreRefused) {
  ASSERT_TRUE(scope.allow(home.home() / "rec", true));
  fs::create_symlink(home.home() / "private" / "secret.txt", home.home() / "rec" / "link.wav");
  fs::create_directory_symlink(home.home() / "private", home.home() / "rec" / "linked-folder");
  EXPECT_EQ(scope.resolve((home.home() / "rec" / "link.wav").string()).error(), "outside the allowed folders");
  EXPECT_FALSE(scope.resolve((home.home() / "rec" / "linked-folder" / "secret.txt").string()).has_value());
  // A link that stays inside is followed.
  fs::create_symlink(track(), home.home() / "rec" / "inside.wav");
  EXPECT_EQ(scope.resolve((home.home() / "rec" / "inside.wav").string()).value(), fs::canonical(track()));
}

TEST_F(AssetScopeTest, NonRecursiveFoldersServeOnlyTheirOwnFiles) {
  ASSERT_TRUE(scope.allow(home.home() / "rec", false));
  EXPECT_TRUE(scope.resolve((home.home() / "rec" / "top.wav").string()).has_value());
  EXPECT_FALSE(scope.resolve(track().string()).has_value());
}

TEST_F(AssetScopeTest, RootAndHomeAreNeverAllowed) {
  for (fs::path wide : {fs::path("/"), home.home(), home.home() / "rec" / "..", home.home().parent_path()}) {
    EXPECT_TRUE(scope.allow(wide, true)) << wide;
  }
  EXPECT_EQ(scope.size(), 0u);
  EXPECT_FALSE(scope.resolve(track().string()).has_value());
  EXPECT_FALSE(scope.allow("", true).has_value());
}

TEST_F(AssetScopeTest, FoldersThatAppearLaterAndRepeatedEntries) {
  fs::path later = home.home() / "later";
  ASSERT_TRUE(scope.allow(later, true));
  ASSERT_TRUE(scope.allow(later, true));
  EXPECT_EQ(scope.size(), 1u);
  fs::create_directories(later / "m");
  test::write_file(later / "m" / "meeting.wav", "RIFF");
  EXPECT_TRUE(scope.resolve((later / "m" / "meeting.wav").string()).has_value());
}

// A library's meeting folders are allowed one by one under a shared parent: each must be taken
// as what it is on disk (a folder, a link to a folder elsewhere, not there yet), whatever its
// siblings were, and the parent's own links resolved.
TEST_F(AssetScopeTest, SiblingFoldersAreEachSettledByWhatTheyAre) {
  const fs::path rec = home.home() / "rec";
  fs::create_directory_symlink(rec, home.home() / "rec-link");
  const fs::path parent = home.home() / "rec-link";
  fs::create_directories(rec / "plain");
  fs::create_directories(home.home() / "disk" / "moved");
  fs::create_directory_symlink(home.home() / "disk" / "moved", rec / "moved");
  fs::create_directories(rec / "not allowed");  // inside the allowed folder all the same
  // The recordings folder itself first, as start-up does: a folder inside it needs no entry of
  // its own, unless it is a link to somewhere else.
  ASSERT_TRUE(scope.allow(parent, true));
  for (const char* name : {"plain", "moved", "later", "plain"}) ASSERT_TRUE(scope.allow(parent / name, true)) << name;
  EXPECT_EQ(scope.size(), 2u);
  test::write_file(rec / "plain" / "a.wav", "RIFF");
  test::write_file(home.home() / "disk" / "moved" / "b.wav", "RIFF");
  fs::create_directories(rec / "later");
  test::write_file(rec / "later" / "c.wav", "RIFF");
  test::write_file(rec / "not allowed" / "d.wav", "RIFF");
  EXPECT_TRUE(scope.resolve((parent / "plain" / "a.wav").string()).has_value());
  EXPECT_TRUE(scope.resolve((parent / "moved" / "b.wav").string()).has_value());
  EXPECT_TRUE(scope.resolve((home.home() / "disk" / "moved" / "b.wav").string()).has_value());
  EXPECT_TRUE(scope.resolve((rec / "later" / "c.wav").string()).has_value());
  EXPECT_TRUE(scope.resolve((rec / "not allowed" / "d.wav").string()).has_value());
  test::write_file(home.home() / "disk" / "other.wav", "RIFF");
  EXPECT_FALSE(scope.resolve((home.home() / "disk" / "other.wav").string()).has_value());
}

}  // namespace
}  // namespace qv::shell
