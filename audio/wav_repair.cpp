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

namespace qv {

namespace {

constexpr std::uint64_t kHeaderBytes = 44;
// The largest data size for which data size + 36 still fits in 32 bits.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFDBull;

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
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Writes all of `bytes` at `offset`; the OS error text on failure.
Status write_all_at(int fd, const std::uint8_t* bytes, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return fail(os_error_text(EIO));
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return ok();
}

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
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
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
  if (std::memcmp(&h[0], "RIFF", 4) != 0 || std::memcmp(&h[8], "WAVE", 4) != 0 || std::memcmp(&h[36], "data", 4) != 0)
    return fail("Interrupted audio track " + shown + " has an unsupported WAV header");
  const std::uint16_t block_align = get_u16(&h[32]);
  if (block_align == 0) return fail("Interrupted audio track " + shown + " has an invalid sample size");

  std::uint64_t data = std::min(length - kHeaderBytes, kMaxDataBytes);
  data -= data % block_align;
  std::uint8_t field[4];
  put_u32(field, static_cast<std::uint32_t>(data + 36));
  if (auto s = write_all_at(fd.get(), field, 4, 4); !s) return s;
  put_u32(field, static_cast<std::uint32_t>(data));
  if (auto s = write_all_at(fd.get(), field, 4, 40); !s) return s;
  return ok();
}

std::optional<WavHeaderInfo> read_wav_header(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::uint8_t head[12];
  if (!read_exact(fd.get(), head, 12)) return std::nullopt;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
  WavHeaderInfo info;
  bool have_format = false;
  std::uint64_t offset = 12;
  for (;;) {
    std::uint8_t chunk[8];
    if (!read_exact(fd.get(), chunk, 8)) return std::nullopt;
    offset += 8;
    const std::uint32_t size = get_u32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return std::nullopt;
      std::uint8_t fmt[16];
      if (!read_exact(fd.get(), fmt, 16)) return std::nullopt;
      const std::uint16_t tag = get_u16(fmt);
      if (tag != 1 && tag != 3 && tag != 0xFFFE) return std::nullopt;
      info.channels = get_u16(fmt + 2);
      info.sample_rate = get_u32(fmt + 4);
      info.bits_per_sample = get_u16(fmt + 14);
      have_format = true;
      const std::uint64_t rest = size - 16 + (size & 1);
      if (rest > 0 && ::lseek(fd.get(), static_cast<off_t>(rest), SEEK_CUR) < 0) return std::nullopt;
      offset += size + (size & 1);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return std::nullopt;
      info.data_bytes = size;
      info.data_offset = offset;
      return info;
    } else {
      const std::uint64_t skip = size + (size & 1);
      if (::lseek(fd.get(), static_cast<off_t>(skip), SEEK_CUR) < 0) return std::nullopt;
      offset += skip;
    }
  }
}

double wav_duration_seconds(const std::filesystem::path& path) {
  const auto info = read_wav_header(path);
  if (!info || info->channels == 0 || info->sample_rate == 0 || info->bits_per_sample == 0) return 0.0;
  const std::uint64_t bytes_per_sample = (info->bits_per_sample + 7u) / 8u;
  const std::uint64_t samples = info->data_bytes / bytes_per_sample;
  const std::uint64_t frames = samples / info->channels;
  return static_cast<double>(frames) / static_cast<double>(info->sample_rate);
}

}  // namespace qv
