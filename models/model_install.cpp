/*
 * Moves a finished download to its final place, either by one rename or by unpacking a gzip tar
 * archive. For an archive, each entry's path is checked and cut into components, then written
 * beneath a temporary folder through folder descriptors opened one level at a time. Only when the
 * whole archive has been read is the old destination deleted and the unpacked folder renamed into
 * its place. The partial file goes last, so a failure before that point leaves the download on
 * disk for another attempt.
 */
#include "models/model_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "app/support/os_error.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane::model_manager";

// Empty pieces are kept: "/a" gives "" and "a", "a/" gives "a" and "", and an empty path gives one
// empty piece. Callers that need real names must filter them.
std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Sole owner of a descriptor, with a negative value meaning none. The move operations suppress
// copying, so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens (creating when missing) the folder `name` inside `parent` without following a link.
Result<Fd> open_child_folder(int parent, const std::string& name, mode_t mode) {
  if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return fail(last_os_error_text());
  // The mkdirat above accepts EEXIST whatever the existing entry is; these flags then make the
  // open fail if it is a link or not a folder.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  return Fd(fd);
}

// Lets unique_ptr free the reader on every early return of extract_into.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("The archive could not be read");
}

// Writes one entry below `root` at the relative components given.
Status write_entry(archive* reader, archive_entry* entry, int root, const std::vector<std::string>& parts,
                   bool is_folder) {
  // The mask drops set-id, sticky and group or world write bits: 0666 becomes 0644 and 04777
  // becomes 0755.
  const mode_t permissions = archive_entry_perm(entry) & 0755;
  // Works on a duplicate because the loop closes each folder as it steps into the next, while root
  // must stay open for later entries.
  Fd current(::dup(root));
  if (current.get() < 0) return fail(last_os_error_text());
  const size_t folders = is_folder ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < folders; ++i) {
    // Only the last component of a folder entry takes the archive's mode, and only if it is
    // created here. The owner bits are forced on so that later entries can be written inside it.
    // Parents use 0755.
    auto next = open_child_folder(current.get(), parts[i], is_folder && i + 1 == parts.size() ? (permissions | 0700) : 0755);
    if (!next) return fail(next.error());
    current = std::move(*next);
  }
  if (is_folder) return ok();
  Fd file(::openat(current.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   permissions | 0600));
  if (file.get() < 0) return fail(last_os_error_text());
  // An existing file keeps its mode through O_CREAT: set it explicitly.
  if (::fchmod(file.get(), permissions | 0600) != 0) return fail(last_os_error_text());
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_FAILED and ARCHIVE_FATAL lie below ARCHIVE_WARN, so a mere warning does not end the
    // extraction.
    if (r < ARCHIVE_WARN) return fail(archive_error(reader));
    // Blocks carry their own offsets, and a sparse entry skips ranges. Seeking leaves those ranges
    // as holes that read as zeros.
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(last_os_error_text());
    const char* bytes = static_cast<const char*>(block);
    // One write may take fewer bytes than asked, so the loop advances until the block is used up.
    while (size > 0) {
      ssize_t n = ::write(file.get(), bytes, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error_text());
      }
      bytes += n;
      size -= static_cast<size_t>(n);
    }
  }
  // Sparse entries can end in a hole.
  const la_int64_t total = archive_entry_size(entry);
  if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), static_cast<off_t>(total)) != 0) {
    return fail(last_os_error_text());
  }
  // Closed by hand because a late write error may surface only here, and the destructor would
  // discard it. Releasing first prevents a second close.
  if (::close(file.release()) != 0) return fail(last_os_error_text());
  return ok();
}

Status extract_into(const fs::path& partial, const fs::path& folder) {
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return fail("Could not create the archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  Fd source(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return fail(last_os_error_text());
  if (archive_read_open_fd(reader.get(), source.get(), 1 << 16) != ARCHIVE_OK) return fail(archive_error(reader.get()));
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return fail(last_os_error_text());

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error(reader.get()));
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return fail("Tar entry has a path that cannot be read");
    const std::string path(raw);
    // The test is per component: "a/../b" is refused, while "a..b" is an ordinary name.
    if (has_parent_component(path) || path.starts_with('/')) {
      return fail(fmt::format("Tar entry contains unsafe path: {}", path));
    }
    const mode_t type = archive_entry_filetype(entry);
    // A hard link entry can carry the type of a regular file, so the link target is tested
    // separately from the type.
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      return fail(fmt::format("Tar entry is a link or a special file: {}", path));
    }
    // Reduces "./model//a.bin" to "model" and "a.bin", so write_entry receives plain names.
    std::vector<std::string> parts;
    for (std::string& part : components_of(path)) {
      if (!part.empty() && part != ".") parts.push_back(std::move(part));
    }
    if (parts.empty()) continue;  // the archive's own top folder "./"
    if (auto written = write_entry(reader.get(), entry, root.get(), parts, type == AE_IFDIR); !written) {
      return written;
    }
  }
  return ok();
}

Status remove_everything(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // removes a link itself, never what it points at
  if (ec) return fail(os_error_text(ec));
  return ok();
}

// A dangling link counts as existing, since the link itself would be in the way. A status that
// cannot be read counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

bool has_parent_component(const std::string& path) {
  for (const std::string& part : components_of(path)) {
    if (part == "..") return true;
  }
  return false;
}

Result<std::vector<fs::path>> list_subdirectories(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(os_error_text(ec));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(status)) out.push_back(it->path());
  }
  return out;
}

Status unpack_model_archive(const fs::path& partial, const fs::path& destination) {
  fs::path temp = destination;
  temp.replace_extension("extracting");
  // Leftovers of an interrupted run must go first, or their files would mix with this archive's
  // and change the folder count below.
  if (exists_no_follow(temp)) {
    if (auto removed = remove_everything(temp); !removed) return removed;
  }
  {
    std::error_code ec;
    fs::create_directories(temp, ec);
    if (ec) return fail(os_error_text(ec));
  }
  log::info(kTarget, "Extracting archive to temp dir: {}", temp.string());
  if (auto extracted = extract_into(partial, temp); !extracted) return extracted;

  auto folders = list_subdirectories(temp);
  if (!folders) return fail(folders.error());
  // The previous model stays until extraction has succeeded. It must be removed before the rename,
  // which cannot replace a folder that has contents.
  if (exists_no_follow(destination)) {
    if (auto removed = remove_everything(destination); !removed) return removed;
  }
  std::error_code ec;
  // A lone top folder is the model itself: "model-x/config.json" ends up as "config.json" in the
  // destination, and anything beside "model-x" is dropped with the temporary folder. With no
  // folder or several, the temporary folder as a whole becomes the model.
  if (folders->size() == 1) {
    fs::rename(folders->front(), destination, ec);
    if (ec) return fail(os_error_text(ec));
    (void)remove_everything(temp);
  } else {
    fs::rename(temp, destination, ec);
    if (ec) return fail(os_error_text(ec));
  }
  fs::remove(partial, ec);
  log::info(kTarget, "Extraction complete: {}", destination.string());
  return ok();
}

Status install_download(bool is_archive, const fs::path& partial, const fs::path& destination) {
  if (is_archive) return unpack_model_archive(partial, destination);
  std::error_code ec;
  // The rename replaces an existing file in one step, but it requires both paths to be on the same
  // file system.
  fs::rename(partial, destination, ec);
  if (ec) return fail(os_error_text(ec));
  log::info(kTarget, "Download complete: {}", destination.string());
  return ok();
}

}  // namespace qv
