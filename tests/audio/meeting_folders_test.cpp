/*
 * Checks how a meeting's title, folder name and folder path are derived, and which root recordings
 * use. A start time and title become a cleaned folder name, which is then made unique under a root
 * and created on disk. The fixture pins the time zone because default titles show the local
 * weekday and time.
 */
#include <gtest/gtest.h>

#include "app/support/clock.hpp"
#include "app/support/text.hpp"
#include "audio/meeting_folders.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

// Local time is fixed for these tests so that names are predictable.
class MeetingFolders : public ::testing::Test {
 protected:
  test::EnvOverride tz{"TZ", "UTC"};
  // TZ is already overridden here, as members are built before SetUp; tzset makes the C library
  // read it.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
};

TEST_F(MeetingFolders, TitleRules) {
  auto tuesday = *clock::parse_rfc3339("2025-03-04T09:30:00+00:00");
  EXPECT_EQ(resolve_meeting_title("  \t ", tuesday), "Meeting \xC2\xB7 Tuesday, 09:30");
  EXPECT_EQ(resolve_meeting_title("", tuesday), "Meeting \xC2\xB7 Tuesday, 09:30");
  EXPECT_EQ(resolve_meeting_title("  Weekly sync \n"), "Weekly sync");
  std::string long_title(200, 'a');
  EXPECT_EQ(resolve_meeting_title(long_title), std::string(160, 'a'));
  // The cut to 160 characters comes after trimming, so a blank that lands at position 160 stays.
  std::string with_blank = std::string(159, 'b') + " " + std::string(10, 'c');
  EXPECT_EQ(resolve_meeting_title(with_blank), std::string(159, 'b') + " ");
  // Each accent takes two bytes: 170 of them are 340 bytes, yet 160 characters remain, so the
  // limit never counts bytes.
  std::string accents;
  for (int i = 0; i < 170; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(text::char_count(resolve_meeting_title(accents)), 160u);
}

TEST_F(MeetingFolders, FolderNameRules) {
  const std::string start = "2025-03-04T09:30:00+00:00";
  struct Case { std::string started, title, expected; };
  // An unreadable start leaves out the stamp, and the id is used only when the title yields
  // nothing either. The title part holds at most 64 characters and does not end in a blank or dot.
  std::vector<Case> cases = {
      {start, "2025-03-04 09:30 \xC2\xB7 Weekly sync", "2025-03-04 0930 Weekly sync"},
      {start, "Q1/Q2: plan? <draft>", "2025-03-04 0930 Q1 Q2 plan draft"},
      {"2025-03-04 09:30:00+00:00", "a\tb\x01" "c", "2025-03-04 0930 a b c"},
      {"2025-03-04t09:30:00Z", "x", "2025-03-04 0930 x"},
      {"not a time", "...", "the-id"},
      {start, "...", "2025-03-04 0930"},
      {"not a time", "  Plan  ", "Plan"},
      {start, std::string(100, 'z'), "2025-03-04 0930 " + std::string(64, 'z')},
      {start, std::string(63, 'z') + " ....", "2025-03-04 0930 " + std::string(63, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_folder_name(c.started, c.title, "the-id"), c.expected) << c.title;
}

TEST_F(MeetingFolders, UniquePathsAndExclusiveCreation) {
  test::TempDir root;
  std::filesystem::create_directory(root / "X");
  std::filesystem::create_directory(root / "X (2)");
  EXPECT_EQ(unique_folder_path(root.path(), "X", std::nullopt), root / "X (3)");
  // The path passed as third argument may be kept although it exists.
  EXPECT_EQ(unique_folder_path(root.path(), "X", root / "X (2)"), root / "X (2)");
  EXPECT_EQ(unique_folder_path(root.path(), "Y", std::nullopt), root / "Y");

  auto first = create_new_meeting_folder(root / "deep" / "er", "M");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, root / "deep" / "er" / "M");
  auto second = create_new_meeting_folder(root / "deep" / "er", "M");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, root / "deep" / "er" / "M (2)");

  // A regular file as parent makes creation fail with ENOTDIR.
  test::write_file(root / "file", "x");
  auto blocked = create_new_meeting_folder(root / "file" / "sub", "M");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

TEST_F(MeetingFolders, RecordingsRootIgnoresBlankSetting) {
  test::TempHome home;
  EXPECT_EQ(recordings_root(std::string("  ")), home.local_data() / "quorvane" / "meetings");
  EXPECT_EQ(recordings_root(std::nullopt), home.local_data() / "quorvane" / "meetings");
  // Blanks only decide whether the setting counts as empty; otherwise it is used untrimmed.
  EXPECT_EQ(recordings_root(std::string(" /srv/rec")), std::filesystem::path(" /srv/rec"));
}

}  // namespace
}  // namespace qv
