#include "audio/track_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/support/os_error.hpp"
#include "audio/wav_file.hpp"

namespace qv {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kCopyPiece = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status failure(int error) { return fail("Failed to export audio: " + os_error_text(error)); }

std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The block size of a track in our own form (the 44-byte header: RIFF, WAVE, a 16-byte "fmt "
// chunk, then "data"); none for any other file, which is copied as it is.
std::optional<std::uint16_t> own_track_block_align(const unsigned char* h) {
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 || std::memcmp(h + 12, "fmt ", 4) != 0 ||
      get_u32(h + 16) != 16 || std::memcmp(h + 36, "data", 4) != 0) {
    return std::nullopt;
  }
  const std::uint16_t block_align = get_u16(h + 32);
  if (block_align == 0) return std::nullopt;
  return block_align;
}

Status write_all_at(int fd, const unsigned char* bytes, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) return failure(EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return ok();
}

}  // namespace

Status export_track_file(const std::optional<std::string>& source, const std::filesystem::path& destination) {
  if (!source || source->empty()) return fail(std::string("That audio track is not available yet"));
  Fd in{::open(source->c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return failure(errno);
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return failure(errno);
  if (S_ISDIR(info.st_mode)) return failure(EISDIR);
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return failure(errno);

  // A track being recorded keeps growing: the copy takes the bytes there were when it began.
  const auto length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  std::vector<unsigned char> piece(kCopyPiece);
  std::array<unsigned char, kHeaderBytes> header{};
  std::uint64_t copied = 0;
  while (copied < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - copied));
    const ssize_t got = ::read(in.fd, piece.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(errno);
    if (got == 0) break;
    if (copied < kHeaderBytes) {
      const std::size_t take = std::min<std::size_t>(kHeaderBytes - copied, static_cast<std::size_t>(got));
      std::memcpy(header.data() + copied, piece.data(), take);
    }
    if (auto written = write_all_at(out.fd, piece.data(), static_cast<std::size_t>(got), static_cast<off_t>(copied));
        !written) {
      return written;
    }
    copied += static_cast<std::uint64_t>(got);
  }

  // The writer of a track brings its header up to date only now and then, so the header of a
  // track being recorded declares fewer bytes than follow it (and the copy may end inside a
  // sample). The copy's header declares exactly the whole samples it holds.
  if (copied >= kHeaderBytes) {
    if (auto block_align = own_track_block_align(header.data())) {
      std::uint64_t data = std::min<std::uint64_t>(copied - kHeaderBytes, kMaxWavDataBytes);
      data -= data % *block_align;
      if (::ftruncate(out.fd, static_cast<off_t>(kHeaderBytes + data)) != 0) return failure(errno);
      unsigned char field[4];
      put_u32(field, static_cast<std::uint32_t>(data + 36));
      if (auto s = write_all_at(out.fd, field, 4, 4); !s) return s;
      put_u32(field, static_cast<std::uint32_t>(data));
      if (auto s = write_all_at(out.fd, field, 4, 40); !s) return s;
    }
  }
  const int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) return failure(errno);
  return ok();
}

}  // namespace qv
