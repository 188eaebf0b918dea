/*
 * Brings the header of a WAV track back in line with the bytes on disk, and reads a track's length
 * from its header. The repair looks at the file's size first: a missing or empty file gets a fresh
 * header, while a longer one has its header checked and two size fields overwritten in place. Both
 * sizes are computed from the file length alone, so repeating the repair on an unchanged file
 * gives the same result. The duration trusts the declared data size, so an interrupted track has
 * to be repaired before its duration is meaningful.
 */
#include "audio/wav_repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "app/support/os_error.hpp"
#include "audio/wav_file.hpp"

namespace qv {

namespace {

constexpr std::uint64_t kHeaderBytes = 44;
// The largest data size for which data size + 36 still fits in 32 bits.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFDBull;

// Owns one descriptor and closes it on every return path; copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Low byte first: the bytes 04 00 give 4.
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Writes all of `bytes` at `offset`; the OS error text on failure.
Status write_all_at(int fd, const std::uint8_t* bytes, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    // A zero return sets no errno, so EIO stands in for it; without this exit the loop would never
    // end.
    if (n == 0) return fail(os_error_text(EIO));
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return ok();
}

// Reads from the descriptor's current position, which is the start of the file only while the
// descriptor is freshly opened.
Status read_exact(int fd, std::uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return fail("failed to fill whole buffer");
    out += n;
    size -= static_cast<size_t>(n);
  }
  return ok();
}

Status write_empty_track(const std::filesystem::path& path) {
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size counts what follows its own field: 44 - 8 = 36 with no samples.
  put_u32(&h[4], 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], 48000);
  put_u32(&h[28], 48000 * 2);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], 0);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return fail(last_os_error_text());
  if (auto s = write_all_at(fd.get(), h.data(), h.size(), 0); !s) return s;
  return ok();
}

}  // namespace

Status repair_interrupted_wav(const std::filesystem::path& path) {
  const std::string shown = path.string();
  struct stat st {};
  bool create = false;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOENT also covers a missing parent folder; the open in write_empty_track then fails, since
    // it creates no folders.
    if (errno != ENOENT) return fail("Failed to inspect audio track " + shown + ": " + last_os_error_text());
    create = true;
  } else if (st.st_size == 0) {
    create = true;
  }
  if (create) {
    if (auto s = write_empty_track(path); !s) return fail("Failed to recover audio track " + shown + ": " + s.error());
    return ok();
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < kHeaderBytes) return fail("Interrupted audio track " + shown + " has an incomplete WAV header");

  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.ok()) return fail("Failed to open interrupted audio " + shown + ": " + last_os_error_text());
  std::array<std::uint8_t, kHeaderBytes> h{};
  if (auto s = read_exact(fd.get(), h.data(), h.size()); !s)
    return fail("Failed to inspect interrupted audio " + shown + ": " + s.error());
  // Finding "data" at byte 36 is what justifies the fixed offsets 4 and 40 below; a header laid
  // out differently is refused before anything is written.
  if (std::memcmp(&h[0], "RIFF", 4) != 0 || std::memcmp(&h[8], "WAVE", 4) != 0 || std::memcmp(&h[36], "data", 4) != 0)
    return fail("Interrupted audio track " + shown + " has an unsupported WAV header");
  const std::uint16_t block_align = get_u16(&h[32]);
  if (block_align == 0) return fail("Interrupted audio track " + shown + " has an invalid sample size");

  std::uint64_t data = std::min(length - kHeaderBytes, kMaxDataBytes);
  // Drops a partly written last frame from the count: 1047 bytes with a block align of 4 leave
  // 1003, rounded down to 1000, so the RIFF size becomes 1036. The 3 extra bytes stay in the file.
  data -= data % block_align;
  std::uint8_t field[4];
  put_u32(field, static_cast<std::uint32_t>(data + 36));
  if (auto s = write_all_at(fd.get(), field, 4, 4); !s) return s;
  put_u32(field, static_cast<std::uint32_t>(data));
  if (auto s = write_all_at(fd.get(), field, 4, 40); !s) return s;
  return ok();
}

double wav_duration_seconds(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader || reader->channels() == 0 || reader->sample_rate() == 0) return 0.0;
  // Integer division discards an incomplete frame: 96001 samples in 2 channels make 48000 frames,
  // 1.0 second at 48000 Hz.
  const std::uint64_t frames = reader->sample_count() / reader->channels();
  return static_cast<double>(frames) / static_cast<double>(reader->sample_rate());
}

}  // namespace qv
