/*
 * Runs the export_meeting command against a small seeded library, then compares the bytes on disk
 * and the exact error text. ExportCommandTest stores the meetings and wraps the call, and
 * BindMount gives a folder a second path for the case where names alone cannot show that two
 * places are one. Two tests need no library and call the caption time and cue text functions
 * directly. Refusal tests aim at known content or at an unused name, then check that the content
 * is intact or the name still absent.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>

#include <filesystem>

#include "app/data_folders.hpp"
#include "commands/caption_export.hpp"
#include "commands/export_destination.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using commands::CaptionFormat;

class ExportCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    folder = dir / "meeting";
    fs::create_directories(folder);
    write_file(folder / "microphone.wav", "RIFF-mic");
    insert_meeting(db(), "m1", "ready", "2026-01-01T10:00:00+00:00", (folder / "microphone.wav").string(), "");
    // Start 1.0005 falls between two milliseconds and the text has outer spaces, to show rounding
    // and trimming. The next row has no text and must still come out as a cue.
    insert_segment(db(), "m1", 1.0005, " Hello there ", "You");
    insert_segment(db(), "m1", 2.0, "");
    insert_segment(db(), "m1", 3.0, "third");
    insert_meeting(db(), "empty");
  }

  Result<json::Json> export_as(const std::string& format, const fs::path& destination, const std::string& id = "m1") {
    return call("export_meeting", json::to_compact({{"id", id}, {"format", format}, {"destination", destination.string()}}));
  }

  fs::path folder;
};

// A folder mounted a second time under another name (as a drive reached by two paths), in a
// mount namespace of this process's own so nothing shows outside it. Needs root; `ok` is false
// where mounting is not allowed.
class BindMount {
 public:
  // The mount point has to exist before the mount, so it is created first. Without a private
  // namespace the && stops before the bind, which would otherwise land in the namespace shared
  // with the system.
  BindMount(const fs::path& folder, const fs::path& second_name) : at_(second_name) {
    // Static, so the process leaves the shared namespace once and later objects reuse the answer.
    // A new namespace can still pass mount events back to the one it was copied from, so
    // everything under / is made private before the first bind.
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    fs::create_directories(at_);
    ok = own_namespace && ::mount(folder.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    // MNT_DETACH works even while a file inside is open, where a plain unmount fails as busy.
    // Locals of a test body are destroyed before the fixture's TearDown, so the second name is
    // gone by then.
    if (ok) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok = false;

 private:
  fs::path at_;
};

// Times are rounded to whole milliseconds before they are split, so 59.9996 s becomes 60000 ms and
// carries into the minutes. Negative and NaN input give zero. Hours may exceed two digits: 360000
// s is 100 hours. A huge value is held at 2^64 - 1 = 18446744073709551615 ms, which is
// 5124095576030 h 25 min 51.615 s.
TEST(CaptionTimes, RoundSaturateAndKeepCountingHours) {
  struct Row {
    double seconds;
    const char* srt;
  };
  for (const Row& row : {Row{1.0005, "00:00:01,001"}, Row{59.9996, "00:01:00,000"}, Row{0.0015, "00:00:00,002"},
                         Row{-3.0, "00:00:00,000"}, Row{std::nan(""), "00:00:00,000"}, Row{360000.0, "100:00:00,000"},
                         Row{1e300, "5124095576030:25:51,615"}}) {
    EXPECT_EQ(commands::caption_time(row.seconds, CaptionFormat::Srt), row.srt) << row.seconds;
  }
  EXPECT_EQ(commands::caption_time(61.25, CaptionFormat::Vtt), "00:01:01.250");
}

TEST(CaptionCues, StayValidWhateverTheText) {
  struct Row {
    const char* text;
    std::optional<std::string> speaker;
    const char* srt;
    const char* vtt;
  };
  // A blank line ends a cue in both formats, so blank and space-only lines are dropped, and CR or
  // CRLF becomes LF. The arrow --> marks a timing line: SRT shortens it to -> and leaves other
  // characters alone, while WebVTT escapes ampersands and angle brackets, which breaks the arrow
  // too. A line break in the speaker's name becomes a space, so the name stays on the first line
  // of the cue.
  for (const Row& row : {
           Row{" Hello there ", "You", "You: Hello there", "<v You>Hello there"},
           Row{"Hello", std::nullopt, "Hello", "Hello"},
           Row{"a < b && c > d", "R&D <lead>", "R&D <lead>: a < b && c > d",
               "<v R&amp;D &lt;lead&gt;>a &lt; b &amp;&amp; c &gt; d"},
           Row{"go --> there ---> now", std::nullopt, "go -> there -> now", "go --&gt; there ---&gt; now"},
           Row{"first\r\n\r\n  \nsecond\rthird", std::nullopt, "first\nsecond\nthird", "first\nsecond\nthird"},
           Row{"x", "Ann\nLee", "Ann Lee: x", "<v Ann Lee>x"},
       }) {
    TranscriptSegment segment{0, 1, row.text, row.speaker};
    EXPECT_EQ(commands::caption_cue_text(segment, CaptionFormat::Srt), row.srt) << row.text;
    EXPECT_EQ(commands::caption_cue_text(segment, CaptionFormat::Vtt), row.vtt) << row.text;
  }
}

TEST_F(ExportCommandTest, CaptionAndJsonFiles) {
  ASSERT_TRUE(export_as("srt", dir / "out.srt"));
  // The empty segment keeps its number and times, with an empty line in place of the text, so cue
  // 3 is still the third segment.
  EXPECT_EQ(read_file(dir / "out.srt"),
            "1\n00:00:01,001 --> 00:00:02,000\nYou: Hello there\n\n"
            "2\n00:00:02,000 --> 00:00:03,000\n\n\n"
            "3\n00:00:03,000 --> 00:00:04,000\nthird\n\n");
  ASSERT_TRUE(export_as("vtt", dir / "out.vtt"));
  EXPECT_EQ(read_file(dir / "out.vtt").rfind("WEBVTT\n\n00:00:01.001 --> 00:00:02.000\n<v You>Hello there\n\n", 0), 0u);

  // Without segments an SRT file is zero bytes long, while WebVTT still needs its header line and
  // the blank line after it.
  ASSERT_TRUE(export_as("srt", dir / "empty.srt", "empty"));
  EXPECT_EQ(read_file(dir / "empty.srt"), "");
  ASSERT_TRUE(export_as("vtt", dir / "empty.vtt", "empty"));
  EXPECT_EQ(read_file(dir / "empty.vtt"), "WEBVTT\n\n");

  ASSERT_TRUE(export_as("json", dir / "empty.json", "empty"));
  std::string text = read_file(dir / "empty.json");
  // Comparing rfind at position 0 with 0 is a prefix test. The archive is indented by two spaces
  // with sorted keys, and it ends at the closing brace without a line break.
  EXPECT_EQ(text.rfind("{\n  \"meeting\": {\n    \"action_items\": [],\n    \"auto_summary\": false,", 0), 0u) << text;
  EXPECT_NE(text.find("\"transcription_model\": null\n  },\n  \"transcript_segments\": []\n}"), std::string::npos);
  EXPECT_NE(text.find("\"local_notes\": {},"), std::string::npos);
  EXPECT_NE(text.find("\"duration_seconds\": 0.0,"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  ASSERT_TRUE(export_as("json", dir / "m1.json"));
  auto archive = json::Json::parse(read_file(dir / "m1.json"));
  ASSERT_EQ(archive["transcript_segments"].size(), 3u);
  EXPECT_EQ(archive["transcript_segments"][1].dump(),
            R"({"end_seconds":3.0,"speaker":null,"start_seconds":2.0,"text":""})");
}

TEST_F(ExportCommandTest, DocumentsAndTracks) {
  for (const char* format : {"text", "markdown", "pdf", "docx"}) {
    fs::path out = dir / (std::string("out.") + format);
    write_file(out, "previous content that is longer than nothing");
    auto written = export_as(format, out);
    ASSERT_TRUE(written) << format << ": " << written.error();
    EXPECT_NE(read_file(out), "previous content that is longer than nothing") << format;
  }
  // These are the opening bytes of a PDF file and of a zip archive, the container a .docx file
  // uses.
  EXPECT_EQ(read_file(dir / "out.pdf").rfind("%PDF-", 0), 0u);
  EXPECT_EQ(read_file(dir / "out.docx").rfind("PK", 0), 0u);
  EXPECT_NE(read_file(dir / "out.text").find("Hello there"), std::string::npos);

  // A destination whose name is as long as a file name may be.
  const std::string long_name = std::string(250, 'n') + ".vtt";
  // The name is 250 + 4 = 254 bytes, and Linux file systems commonly stop at 255. A temporary name
  // made by adding two or more characters to it would not fit.
  auto long_export = export_as("vtt", dir / long_name);
  ASSERT_TRUE(long_export) << long_export.error();
  EXPECT_EQ(read_file(dir / long_name).rfind("WEBVTT\n\n", 0), 0u);

  ASSERT_TRUE(export_as("microphone_audio", dir / "copy.wav"));
  EXPECT_EQ(read_file(dir / "copy.wav"), "RIFF-mic");
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST_F(ExportCommandTest, RefusalsAndFailuresKeepTheDestination) {
  const fs::path target = dir / "keep.txt";
  write_file(target, "precious");
  struct Row {
    std::string id;
    std::string format;
    std::string error;
  };
  // The meeting is looked up before the format is judged, so an unknown id with a nonsense format
  // answers "Meeting not found". Formats match exactly, including case and spaces. m1 was stored
  // without system or mixed audio.
  for (const Row& row : {
           Row{"nobody", "srt", "Meeting not found"},
           Row{"nobody", "nonsense", "Meeting not found"},
           Row{"m1", "SRT", "Unsupported meeting export format"},
           Row{"m1", " srt", "Unsupported meeting export format"},
           Row{"m1", "mixed_audio", "That audio track is not available yet"},
           Row{"m1", "system_audio", "That audio track is not available yet"},
       }) {
    EXPECT_EQ(export_as(row.format, target, row.id).error(), row.error) << row.format;
  }

  // A character the PDF font cannot show: nothing is written.
  exec(db(), "UPDATE transcript_segments SET text = 'snowman \u2603' WHERE start_seconds = 3");
  EXPECT_EQ(export_as("pdf", target).error(),
            "PDF export cannot represent some characters in this meeting. Export as Word (.docx), text, or Markdown to "
            "preserve the full text.");

  // A track that is gone.
  fs::rename(folder / "microphone.wav", folder / "moved.wav");
  EXPECT_EQ(export_as("microphone_audio", target).error().rfind("Failed to export audio: ", 0), 0u);

  // A destination folder that does not exist, and a folder where the file should be.
  EXPECT_EQ(export_as("text", dir / "missing" / "out.txt").error(),
            "Failed to export text: No such file or directory (os error 2)");
  fs::create_directories(dir / "a-folder");
  EXPECT_EQ(export_as("vtt", dir / "a-folder").error().rfind("Failed to export captions: ", 0), 0u);

  // The disk fills up in the middle of the write: the old file stays whole.
  auto full = with_file_size_limit(64, [&] { return export_as("json", target); });
  // The archive is longer than the 64 bytes allowed, so the write fails part way with EFBIG, error
  // 27 on Linux. The old content survives only if the export writes elsewhere first and replaces
  // the destination once that has succeeded.
  EXPECT_EQ(full.error(), "Failed to export JSON: File too large (os error 27)");

  EXPECT_EQ(read_file(target), "precious");
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST_F(ExportCommandTest, TheLibrarysOwnFilesAreNeverADestination) {
  // A second meeting, mixed and transcribed, in a recordings folder of the user's choosing, and a
  // third whose audio retention removed (only its folder is kept).
  const fs::path recordings = dir / "Recordings";
  const fs::path other = recordings / "2026-01-02 0900 Sync";
  fs::create_directories(other);
  for (const char* name : {"microphone.wav", "system.wav", "meeting.wav", "transcript.txt", "notes.md"}) {
    write_file(other / name, std::string("own ") + name);
  }
  insert_meeting(db(), "m2", "ready", "2026-01-02T09:00:00+00:00", (other / "microphone.wav").string(),
                 (other / "system.wav").string(), (other / "meeting.wav").string());
  const fs::path retained = recordings / "2025-12-01 0800 Old";
  fs::create_directories(retained);
  write_file(retained / "transcript.txt", "own old transcript");
  // No track path is given for m3, so the retained_meeting_folders row inserted next is what ties
  // the old folder to the library.
  insert_meeting(db(), "m3");
  exec(db(), "INSERT INTO retained_meeting_folders (meeting_id, path) VALUES ('m3', '" + retained.string() + "')");
  fs::create_directory_symlink(other, dir / "shortcut");
  fs::create_directories(app_data_dir());
  write_file(app_data_dir() / "meetings.sqlite3", "library");

  struct Row {
    const char* format;
    fs::path destination;
    const char* lead;
  };
  // The whole meeting folder is closed, not just the files in it: new.srt does not exist and is
  // refused all the same. The shortcut row needs symbolic links resolved before paths are
  // compared. In the vtt row the folder "elsewhere" does not exist, so the system could not walk
  // through it; the ".." has to be folded to see that the path ends in a meeting folder.
  for (const Row& row : {
           Row{"text", other / "meeting.wav", "Failed to export text: "},
           Row{"microphone_audio", folder / "microphone.wav", "Failed to export audio: "},
           Row{"mixed_audio", other / "system.wav", "Failed to export audio: "},
           Row{"markdown", other / "notes.md", "Failed to export Markdown: "},
           Row{"docx", other / "transcript.txt", "Failed to create Word document: "},
           Row{"pdf", retained / "transcript.txt", "Failed to export PDF: "},
           Row{"srt", other / "new.srt", "Failed to export captions: "},
           Row{"json", dir / "shortcut" / "meeting.wav", "Failed to export JSON: "},
           Row{"vtt", recordings / "elsewhere" / ".." / "2026-01-02 0900 Sync" / "notes.md", "Failed to export captions: "},
           Row{"text", app_data_dir() / "meetings.sqlite3", "Failed to export text: "},
       }) {
    // The refusal is spelled out here, while later tests compare with kOwnFilesRefusal, so a
    // change of wording has to be made here too.
    EXPECT_EQ(export_as(row.format, row.destination).error(),
              std::string(row.lead) + "choose a place outside Quorvane's data, models and meeting folders")
        << row.format << " " << row.destination;
  }
  for (const char* name : {"microphone.wav", "system.wav", "meeting.wav", "transcript.txt", "notes.md"}) {
    EXPECT_EQ(read_file(other / name), std::string("own ") + name);
  }
  EXPECT_EQ(read_file(retained / "transcript.txt"), "own old transcript");
  EXPECT_EQ(read_file(folder / "microphone.wav"), "RIFF-mic");
  EXPECT_EQ(read_file(app_data_dir() / "meetings.sqlite3"), "library");
  EXPECT_FALSE(fs::exists(other / "new.srt"));
  EXPECT_TRUE(temporary_files(other).empty());

  // The recordings folder itself, a folder named like a meeting's and the user's own files stay
  // allowed. A hard link to a track is replaced as a name: the track keeps its bytes.
  ASSERT_TRUE(export_as("text", recordings / "m2.txt", "m2"));
  // This name begins with the meeting folder's full name. A plain prefix comparison of path text
  // would refuse it, so whole folder names have to be compared.
  fs::create_directories(recordings / "2026-01-02 0900 Sync copy");
  ASSERT_TRUE(export_as("srt", recordings / "2026-01-02 0900 Sync copy" / "m1.srt"));
  fs::create_hard_link(other / "meeting.wav", dir / "linked.wav");
  ASSERT_TRUE(export_as("text", dir / "linked.wav"));
  EXPECT_EQ(read_file(other / "meeting.wav"), "own meeting.wav");
  EXPECT_NE(read_file(dir / "linked.wav").find("Hello there"), std::string::npos);
}

// A bind mount is not a link: resolving dir/alias gives dir/alias again, so comparing path text
// cannot find the meeting folder. Both names do report the same device and inode, which can
// identify it.
TEST_F(ExportCommandTest, AMeetingFolderReachedUnderASecondNameIsStillTheLibrarys) {
  const fs::path recordings = dir / "Recordings";
  const fs::path meeting = recordings / "2026-01-02 0900 Sync";
  fs::create_directories(meeting);
  write_file(meeting / "microphone.wav", "own microphone");
  write_file(meeting / "transcript.txt", "own transcript");
  insert_meeting(db(), "m2", "ready", "2026-01-02T09:00:00+00:00", (meeting / "microphone.wav").string(), "");
  // The whole recordings folder and the one meeting folder, each reachable a second time.
  BindMount drive(recordings, dir / "drive");
  BindMount alias(meeting, dir / "alias");
  if (!drive.ok || !alias.ok) GTEST_SKIP() << "bind mounts are not allowed here";

  struct Row {
    const char* format;
    fs::path destination;
  };
  for (const Row& row : {
           Row{"text", dir / "drive" / "2026-01-02 0900 Sync" / "transcript.txt"},
           Row{"markdown", dir / "alias" / "microphone.wav"},
           Row{"srt", dir / "alias" / "new.srt"},
           Row{"vtt", dir / "drive" / "elsewhere" / ".." / "2026-01-02 0900 Sync" / "new.vtt"},
       }) {
    auto answer = export_as(row.format, row.destination);
    ASSERT_FALSE(answer) << row.destination;
    EXPECT_TRUE(answer.error().ends_with(commands::kOwnFilesRefusal)) << answer.error();
  }
  EXPECT_EQ(read_file(meeting / "microphone.wav"), "own microphone");
  EXPECT_EQ(read_file(meeting / "transcript.txt"), "own transcript");
  EXPECT_FALSE(fs::exists(meeting / "new.srt"));
  EXPECT_FALSE(fs::exists(meeting / "new.vtt"));
  // The recordings folder itself, under either name, stays a place for exports.
  ASSERT_TRUE(export_as("text", dir / "drive" / "m1.txt"));
  EXPECT_TRUE(fs::exists(recordings / "m1.txt"));
}

TEST_F(ExportCommandTest, TheLibrarysFoldersAreFollowedAsTheyChange) {
  // Folders whose last change is long past, so that what the check learnt of them is kept.
  auto settle = [](const fs::path& folder) {
    // The first entry is the access time, the second the modification time. A failed ASSERT in
    // here returns from the lambda only, and the test goes on.
    const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), long_ago, 0), 0) << folder;
  };
  const fs::path recordings = dir / "Recordings";
  const fs::path meeting = recordings / "2026-01-02 0900 Sync";
  const fs::path later = recordings / "2026-01-03 0900 Later";
  fs::create_directories(meeting);
  insert_meeting(db(), "m2", "ready", "2026-01-02T09:00:00+00:00", (meeting / "microphone.wav").string(), "");
  // Every meeting in the recordings folder (the library file's own folder changes with each write).
  exec(db(), "UPDATE meetings SET microphone_path = '" + (meeting / "microphone.wav").string() + "' WHERE id = 'm1'");
  settle(recordings);
  const std::string refusal = "Failed to export text: " + std::string(commands::kOwnFilesRefusal);
  // This first check also learns the folders, so the steps below show whether that knowledge is
  // renewed. No microphone.wav is written into them; the stored path alone marks a folder as the
  // library's.
  EXPECT_EQ(export_as("text", meeting / "notes.txt").error(), refusal);

  // The meeting's folder replaced by another of the same name (the old one moved aside first,
  // so the new one is a different folder).
  fs::create_directory(recordings / "incoming");
  // Both folders exist at once, so the new one cannot have been given the old one's inode number.
  // The renames also give recordings a fresh modification time, a sign that what was remembered no
  // longer holds.
  fs::rename(meeting, recordings / "moved aside");
  fs::rename(recordings / "incoming", meeting);
  EXPECT_EQ(export_as("text", meeting / "notes.txt").error(), refusal);

  // A meeting stored after the last check, in a folder that already existed then.
  fs::create_directory(later);
  settle(recordings);
  EXPECT_EQ(export_as("text", meeting / "notes.txt").error(), refusal);
  // Storing the meeting changes nothing inside recordings, so its settled timestamp gives no hint.
  // The next refusal has to come from the new database row.
  insert_meeting(db(), "m3", "ready", "2026-01-03T09:00:00+00:00", (later / "microphone.wav").string(), "");
  EXPECT_EQ(export_as("text", later / "notes.txt").error(), refusal);
  EXPECT_FALSE(fs::exists(meeting / "notes.txt"));
  EXPECT_FALSE(fs::exists(later / "notes.txt"));
}

}  // namespace
}  // namespace qv::test
