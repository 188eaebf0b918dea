/*
 * Writes WAV files of 16-bit samples that stay readable while they grow, and reads WAV files back
 * as integers or floats. On the writing side samples gather in buffer_, and data_bytes_ counts
 * them from that moment; flush_header pushes them to the file and then updates the two size
 * fields. The reader walks the chunks up to the sample data, after which next_sample and
 * read_samples draw on one buffer that fill tops up. A writer has to end in finalize or
 * close_quietly, because its destructor closes the file without writing what buffer_ still holds.
 */
#include "audio/wav_file.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/support/os_error.hpp"

namespace qv {
namespace {

// An even size, so the writer's buffer holds 32,768 whole samples and a flush does not split one.
constexpr std::size_t kBufferBytes = 65536;
// Readers take the file in larger pieces: a processing run reads hours of samples.
constexpr std::size_t kReadBufferBytes = 65536;

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}
// Stores the lowest byte first whatever the host's byte order, as WAV fields require: 36 becomes
// 24 00 00 00 in hex.
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get_u32(const unsigned char* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string error_of(std::FILE* file) {
  // A stdio call can fall short without setting errno. Callers clear errno before fwrite, so a
  // zero here means no cause was given and is reported as a general I/O error.
  int e = errno;
  if (e == 0) e = EIO;
  (void)file;
  return os_error_text(e);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                    std::uint16_t channels, std::uint16_t bits, std::uint64_t max_data_bytes) {
  // Readable too: a file that loses its name is copied out of this descriptor (restore_name).
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error_text());
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    std::string e = last_os_error_text();
    ::close(fd);
    return fail(e);
  }
  std::setvbuf(file, nullptr, _IONBF, 0);  // our own 64 KiB buffer does the buffering
  WavWriter writer;
  writer.file_ = file;
  writer.max_data_bytes_ = std::min(max_data_bytes, kMaxWavDataBytes);
  // Bytes per frame: 1 channel of 16 bits gives 1 * (16 / 8) = 2. Fewer than 8 bits or no channels
  // would give 0, which the next line replaces because samples_left takes a remainder by this
  // value.
  writer.block_align_ = static_cast<std::uint16_t>(channels * (bits / 8));
  if (writer.block_align_ == 0) writer.block_align_ = 1;
  writer.buffer_.reserve(kBufferBytes);
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes, so an empty track declares 44 - 8 = 36.
  put_u32(h + 4, 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, sample_rate);
  // Bytes per second: 16,000 Hz with 2-byte frames gives 32,000.
  put_u32(h + 28, sample_rate * writer.block_align_);
  put_u16(h + 32, writer.block_align_);
  put_u16(h + 34, bits);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, 0);
  errno = 0;
  // The stream is unbuffered, so the header reaches the file now and a full disk shows up at
  // creation. On failure the local writer already owns the stream, and its destructor closes it.
  if (std::fwrite(h, 1, 44, file) != 44) {
    std::string e = error_of(file);
    return fail(e);
  }
  return writer;
}

// Taking the stream and clearing the source's pointer leaves one owner, so the file is closed
// once. The emptied source answers writes with EBADF.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(other.file_), buffer_(std::move(other.buffer_)), data_bytes_(other.data_bytes_),
      max_data_bytes_(other.max_data_bytes_), block_align_(other.block_align_) {
  other.file_ = nullptr;
}

// The stream held so far is closed before the new one is taken over. Samples still in the old
// buffer_ are replaced, not written, so finalize the target first if it has a track open.
WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    if (file_) std::fclose(file_);
    file_ = other.file_;
    buffer_ = std::move(other.buffer_);
    data_bytes_ = other.data_bytes_;
    max_data_bytes_ = other.max_data_bytes_;
    block_align_ = other.block_align_;
    other.file_ = nullptr;
  }
  return *this;
}

WavWriter::~WavWriter() {
  if (file_) std::fclose(file_);
}

// How many 16-bit samples still fit, counting channels separately. The limit is first rounded down
// to whole frames: with a maximum of 101 bytes, 2-byte frames and 40 bytes written, (100 - 40) / 2
// = 30. The write methods don't check this themselves; the caller has to cut its request to it.
std::uint64_t WavWriter::samples_left() const {
  std::uint64_t limit = max_data_bytes_ - max_data_bytes_ % block_align_;
  return data_bytes_ >= limit ? 0 : (limit - data_bytes_) / 2;
}

Status WavWriter::write_buffer() {
  if (buffer_.empty()) return ok();
  errno = 0;
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
    std::string e = error_of(file_);
    // The buffer is dropped on failure as well: fwrite may have written part of it, and sending it
    // again would repeat those bytes in the file.
    buffer_.clear();
    return fail(e);
  }
  buffer_.clear();
  return ok();
}

Status WavWriter::write_sample(std::int16_t sample) {
  if (!file_) return fail(os_error_text(EBADF));
  // Makes room before storing, so a full buffer stays in memory until the next sample or flush. A
  // failed write returns here with the new sample neither stored nor counted.
  if (buffer_.size() + 2 > kBufferBytes) {
    if (auto s = write_buffer(); !s) return s;
  }
  auto u = static_cast<std::uint16_t>(sample);
  buffer_.push_back(static_cast<unsigned char>(u & 0xFF));
  buffer_.push_back(static_cast<unsigned char>(u >> 8));
  data_bytes_ += 2;
  return ok();
}

// Fills the buffer, writes it out when no sample fits, and repeats. With an empty buffer, 40,000
// samples go in as 32,768, then a write, then 7,232 that stay buffered. A failure can come after
// part of the input was accepted, and data_bytes_ then includes that part.
Status WavWriter::write_samples(const std::int16_t* samples, std::size_t count) {
  if (!file_) return fail(os_error_text(EBADF));
  while (count > 0) {
    if (buffer_.size() + 2 > kBufferBytes) {
      if (auto s = write_buffer(); !s) return s;
    }
    std::size_t room = (kBufferBytes - buffer_.size()) / 2;
    std::size_t take = std::min(room, count);
    std::size_t at = buffer_.size();
    buffer_.resize(at + take * 2);
    unsigned char* out = buffer_.data() + at;
    // On a little-endian host the samples in memory already have the file's byte layout, so a
    // plain copy does; other hosts swap the bytes one sample at a time.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, samples, take * 2);
    } else {
      for (std::size_t i = 0; i < take; ++i) {
        auto u = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<unsigned char>(u & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(u >> 8);
      }
    }
    samples += take;
    count -= take;
    data_bytes_ += take * 2;
  }
  return ok();
}

// Silence takes the same path as sound, so it is buffered and counted alike. 10,000 zeros go out
// as 4096, 4096 and 1808, which avoids allocating a block as long as the gap.
Status WavWriter::write_zeros(std::uint64_t count) {
  static const std::int16_t zeros[4096] = {};
  while (count > 0) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, 4096));
    if (auto s = write_samples(zeros, take); !s) return s;
    count -= take;
  }
  return ok();
}

// Makes the file on disk describe the samples accepted so far. The data goes out before the size
// fields, and a failed write returns before they are touched, so the header does not run ahead of
// the data. After 1000 samples the field at offset 40 holds 2000 and the one at offset 4 holds
// 2036.
Status WavWriter::flush_header() {
  if (!file_) return fail(os_error_text(EBADF));
  if (auto s = write_buffer(); !s) return s;
  if (std::fflush(file_) != 0) return fail(error_of(file_));
  // The two size fields are written in place without moving the stream's position, which stays
  // at the end of the data.
  const int fd = ::fileno(file_);
  // Capped before the casts below, which keep only 32 bits.
  std::uint64_t declared = std::min<std::uint64_t>(data_bytes_, kMaxWavDataBytes);
  auto put_at = [fd](off_t offset, std::uint32_t value) -> Status {
    unsigned char field[4];
    put_u32(field, value);
    ssize_t done = ::pwrite(fd, field, sizeof field, offset);
    if (done == static_cast<ssize_t>(sizeof field)) return ok();
    return fail(done < 0 ? last_os_error_text() : os_error_text(EIO));
  };
  if (auto s = put_at(4, static_cast<std::uint32_t>(declared + 36)); !s) return s;
  return put_at(40, static_cast<std::uint32_t>(declared));
}

// The stream is closed even when the flush failed, and the first error is the one returned. A
// close error counts too, since it can be the first sign of a lost write. Calling this again
// returns EBADF.
Status WavWriter::finalize() {
  auto status = flush_header();
  if (file_) {
    if (std::fclose(file_) != 0 && status) status = fail(last_os_error_text());
    file_ = nullptr;
  }
  return status;
}

// For a track already given up on: tries to leave a header matching the data and ignores errors,
// so the caller can report its original one. Does nothing once the file is closed.
void WavWriter::close_quietly() {
  if (!file_) return;
  (void)flush_header();
  std::fclose(file_);
  file_ = nullptr;
}

namespace {

// Copies every byte of `from` into `to` (both at offset 0 onwards).
Status copy_whole_file(int from, int to) {
  // Both offsets are kept here and passed to each call, so neither descriptor's own position
  // moves. The caller must place the target's position itself before appending.
  off_t in = 0, out = 0;
  bool kernel_copy = true;
  std::vector<unsigned char> buffer;
  for (;;) {
    if (kernel_copy) {
      // The kernel advances both offsets by what it copied, which may be less than asked, so the
      // loop simply calls again until 0 marks the end of the source.
      const ssize_t n = ::copy_file_range(from, &in, to, &out, 1 << 20, 0);
      if (n > 0) continue;
      if (n == 0) return ok();
      if (errno == EINTR) continue;
      // These errors mean the kernel cannot copy between these two files, for instance across file
      // systems. The loop below then takes over from the offsets reached so far; other errors end
      // the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(last_os_error_text());
      kernel_copy = false;
      buffer.resize(kBufferBytes);
    }
    const ssize_t got = ::pread(from, buffer.data(), buffer.size(), in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_os_error_text());
    if (got == 0) return ok();
    // pwrite may take only part of a piece, so the rest is sent again from where it stopped. The
    // source offset moves on only once the whole piece is written.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(got - done), out);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return fail(put < 0 ? last_os_error_text() : os_error_text(EIO));
      done += put;
      out += put;
    }
    in += got;
  }
}

}  // namespace

// Returns false when the file still has a name, true when it was made again at `path`. An unlinked
// file keeps its contents while a descriptor is open, and that is what gets copied. The sizes in
// the copied header are those of the last flush, so a flush_header or finalize has to follow.
Result<bool> WavWriter::restore_name(const std::filesystem::path& path) {
  if (!file_) return fail(os_error_text(EBADF));
  const int fd = ::fileno(file_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error_text());
  if (st.st_nlink > 0) return false;
  // Buffered samples must reach the old file first, or the copy would lack bytes that data_bytes_
  // already counts.
  if (auto s = write_buffer(); !s) return std::unexpected(s.error());
  if (std::fflush(file_) != 0) return fail(error_of(file_));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  // O_EXCL refuses to overwrite a file that has since appeared under this name; the call fails
  // instead. Read access is needed in case this copy loses its name as well and must be copied in
  // turn.
  const int named = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (named < 0) return fail(last_os_error_text());
  auto give_up = [&](std::string e) -> Result<bool> {
    ::close(named);
    ::unlink(path.c_str());
    return fail(std::move(e));
  };
  if (auto s = copy_whole_file(fd, named); !s) return give_up(s.error());
  // The copy left this descriptor at position 0, so without the seek the next samples would
  // overwrite the header.
  if (::lseek(named, 0, SEEK_END) < 0) return give_up(last_os_error_text());
  // Opening a stream on an existing descriptor does not truncate the file, so "wb" keeps the
  // copied bytes.
  std::FILE* file = ::fdopen(named, "wb");
  if (!file) return give_up(last_os_error_text());
  std::setvbuf(file, nullptr, _IONBF, 0);
  // The old stream is given up only now that the new one is complete. Until here a failure leaves
  // the writer on the unlinked file, whose data disappears when its last descriptor closes.
  std::fclose(file_);
  file_ = file;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  // Walks the chunks until "data" and leaves the stream at the first sample. The format chunk must
  // come before the data; other chunks are skipped wherever they stand before it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  struct stat st {};
  // Opening a directory for reading succeeds on Linux, so it is turned away here with a clear
  // error.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(os_error_text(EISDIR));
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    std::string e = last_os_error_text();
    ::close(fd);
    return fail(e);
  }
  // From here the reader owns the stream, and the early returns below close it through the
  // destructor.
  WavReader reader;
  reader.file_ = file;
  auto read_exact = [&](unsigned char* p, std::size_t n) { return std::fread(p, 1, n, file) == n; };
  unsigned char riff[12];
  if (!read_exact(riff, 12)) return fail(std::string("Failed to read the WAV header: the file is too short"));
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return fail(std::string("Not a WAV file: no RIFF/WAVE header"));
  }
  bool have_fmt = false;
  for (;;) {
    unsigned char chunk[8];
    if (!read_exact(chunk, 8)) {
      return fail(std::string(have_fmt ? "The WAV file has no data chunk" : "The WAV file has no format chunk"));
    }
    std::uint32_t size = get_u32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return fail(std::string("The WAV format chunk is too short"));
      unsigned char f[16];
      if (!read_exact(f, 16)) return fail(std::string("The WAV format chunk is too short"));
      reader.format_.format_tag = get_u16(f);
      reader.format_.channels = get_u16(f + 2);
      reader.format_.sample_rate = get_u32(f + 4);
      reader.format_.block_align = get_u16(f + 12);
      reader.format_.bits_per_sample = get_u16(f + 14);
      // Skips what follows the 16 bytes used, plus the padding byte that keeps chunks even: a size
      // of 18 leaves 2, and 17 leaves 1 + 1 = 2.
      std::uint64_t rest = size - 16 + (size & 1);
      if (rest && std::fseek(file, static_cast<long>(rest), SEEK_CUR) != 0) {
        return fail(std::string("The WAV format chunk is too short"));
      }
      // Zero channels or a zero rate is refused here, so users of an opened reader can divide by
      // either. The sample format is not judged until next_sample.
      if (reader.format_.channels == 0) return fail(std::string("The WAV file declares no channels"));
      if (reader.format_.sample_rate == 0) return fail(std::string("The WAV file declares a sample rate of 0"));
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return fail(std::string("The WAV file has no format chunk"));
      // The declared size is taken as it stands, although the file may be shorter; fill notices
      // that when a read comes up short.
      reader.data_left_ = size;
      reader.data_bytes_ = size;
      const long at = std::ftell(file);
      reader.data_offset_ = at < 0 ? 0 : static_cast<std::uint64_t>(at);
      break;
    } else {
      // Odd-sized chunks carry a padding byte, so a size of 5 skips 6. Seeking past the end of a
      // file is no error in itself; the next chunk read then fails and reports what is missing.
      std::uint64_t skip = static_cast<std::uint64_t>(size) + (size & 1);
      if (std::fseek(file, static_cast<long>(skip), SEEK_CUR) != 0) {
        return fail(std::string("The WAV file has no data chunk"));
      }
    }
  }
  reader.buffer_.resize(kReadBufferBytes);
  return reader;
}

WavReader::WavReader(WavReader&& other) noexcept
    : file_(other.file_), format_(other.format_), data_left_(other.data_left_),
      data_offset_(other.data_offset_), data_bytes_(other.data_bytes_), buffer_(std::move(other.buffer_)), pos_(other.pos_), len_(other.len_) {
  other.file_ = nullptr;
}

WavReader& WavReader::operator=(WavReader&& other) noexcept {
  if (this != &other) {
    if (file_) std::fclose(file_);
    file_ = other.file_;
    format_ = other.format_;
    data_left_ = other.data_left_;
    data_offset_ = other.data_offset_;
    data_bytes_ = other.data_bytes_;
    buffer_ = std::move(other.buffer_);
    pos_ = other.pos_;
    len_ = other.len_;
    other.file_ = nullptr;
  }
  return *this;
}

WavReader::~WavReader() {
  if (file_) std::fclose(file_);
}

// Samples still to be read, not the track's total: with 1000 bytes left in the file and 6 unread
// in the buffer, 1006 / 2 = 503 at 16 bits. Channels count separately. A depth below 8 bits gives
// 0 rather than a division by zero.
std::uint64_t WavReader::sample_count() const {
  std::uint64_t bytes = data_left_ + (len_ - pos_);
  return format_.bits_per_sample >= 8 ? bytes / (format_.bits_per_sample / 8) : 0;
}

// Moves the unread bytes to the front and reads as many more as fit, without passing the declared
// end of the data. With one byte kept, up to 65,535 follow it. At the end it succeeds without
// adding anything, so callers must look at len_ - pos_ afterwards.
Status WavReader::fill() {
  // Keep a partial sample at the front.
  std::size_t keep = len_ - pos_;
  if (keep) std::memmove(buffer_.data(), buffer_.data() + pos_, keep);
  pos_ = 0;
  len_ = keep;
  std::size_t want = std::min<std::uint64_t>(buffer_.size() - keep, data_left_);
  if (want == 0) return ok();
  errno = 0;
  std::size_t got = std::fread(buffer_.data() + keep, 1, want, file_);
  // A short read is a failure only when the stream reports an error. Otherwise the file ended
  // before its declared size, and the remaining count is set to 0 so that the reader treats this
  // as the end.
  if (got < want && std::ferror(file_)) return fail(last_os_error_text());
  len_ += got;
  data_left_ = got < want ? 0 : data_left_ - got;
  if (got < want) data_left_ = 0;
  return ok();
}

// Has three outcomes: a sample, an empty optional at the end of the data, or an error. The format
// check stands before the call to fill, so the bulk copy in read_samples, which needs buffered
// bytes, relies on it as well.
Result<std::optional<std::int16_t>> WavReader::next_sample() {
  if (!file_) return fail(os_error_text(EBADF));
  if (format_.format_tag != 1 || format_.bits_per_sample != 16) {
    return fail(fmt::format("unsupported WAV sample format ({} bits, format {})", format_.bits_per_sample,
                            format_.format_tag));
  }
  if (len_ - pos_ < 2) {
    if (auto s = fill(); !s) return std::unexpected(s.error());
    if (len_ - pos_ == 0) return std::optional<std::int16_t>{};
    // One byte is left and no more can be read: the data stops halfway through a sample, which is
    // an error and not a normal end.
    if (len_ - pos_ < 2) return fail(std::string("unexpected end of file inside a sample"));
  }
  auto value = static_cast<std::int16_t>(get_u16(buffer_.data() + pos_));
  pos_ += 2;
  return std::optional<std::int16_t>(value);
}

// Copies whole buffered samples in bulk and lets next_sample handle each refill. With 7 bytes
// buffered and n = 5, it copies 3 samples, gets the fourth from next_sample, which joins the odd
// byte to new data, then copies the fifth. A result below n means the data ended; after an error
// the count is lost, though `out` may be partly filled.
Result<std::size_t> WavReader::read_samples(std::int16_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (len_ - pos_ < 2) {
      auto first = next_sample();  // refills, and reports the end or a cut sample
      if (!first) return std::unexpected(first.error());
      if (!*first) break;
      out[done++] = **first;
      continue;
    }
    std::size_t take = std::min((len_ - pos_) / 2, n - done);
    const unsigned char* p = buffer_.data() + pos_;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + done, p, take * 2);
    } else {
      for (std::size_t i = 0; i < take; ++i) out[done + i] = static_cast<std::int16_t>(get_u16(p + 2 * i));
    }
    pos_ += take * 2;
    done += take;
  }
  return done;
}

// The index counts single samples, so in stereo index 1 is the second channel of the first frame.
// An index past the end is clamped: with 100 bytes of 16-bit data, 80 becomes 50, offset 100, and
// the next read reports the end.
Status WavReader::seek_to_sample(std::uint64_t index) {
  if (!file_) return fail(os_error_text(EBADF));
  const std::uint64_t width = format_.bits_per_sample >= 8 ? format_.bits_per_sample / 8 : 1;
  const std::uint64_t offset = std::min(index, data_bytes_ / width) * width;
  // Buffered bytes belong to the old position and are dropped, so the next read refills from the
  // new one.
  pos_ = len_ = 0;
  data_left_ = data_bytes_ - offset;
  if (::fseeko(file_, static_cast<off_t>(data_offset_ + offset), SEEK_SET) != 0) return fail(last_os_error_text());
  return ok();
}

bool is_readable_wav(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A RIFF header, a 16-byte format chunk and a data header already take 12 + 24 + 8 = 44 bytes.
  // Beyond that only the headers are parsed, so a track without samples passes.
  if (ec || size < 44) return false;
  return WavReader::open(path).has_value();
}

Result<std::optional<float>> decode_wav_sample(WavReader& reader) {
  auto sample = reader.next_sample();
  if (!sample) return std::unexpected(sample.error());
  if (!*sample) return std::optional<float>{};
  return std::optional<float>(static_cast<float>(**sample) / 32767.0f);
}

// Clamps to -1..1, scales by 32767 and drops the fraction: 0.5 gives 16383.5 and so 16383, and -2
// gives -32767. NaN becomes 0.
void floats_to_pcm16(const float* in, std::size_t n, std::int16_t* out) {
  // Four lanes, the width every x86-64 processor has, so that each step is one instruction.
  using v4f = float __attribute__((vector_size(16)));
  using v4i = std::int32_t __attribute__((vector_size(16)));
  auto convert = [](const float* at) {
    v4f x;
    std::memcpy(&x, at, sizeof x);
    // NaN is the one value unequal to itself. It passes through the comparisons below unchanged,
    // and its integer conversion means nothing, so this mask puts 0 in those lanes at the end.
    const v4i nan = x != x;
    v4f c = x < -1.0f ? -1.0f : x;  // std::clamp's comparisons, in the same order
    c = 1.0f < c ? 1.0f : c;
    c = c * 32767.0f;
    c = c < -32768.0f ? -32768.0f : c;
    c = 32767.0f < c ? 32767.0f : c;
    v4i v = __builtin_convertvector(c, v4i);  // truncates toward zero, as a cast does
    return nan ? 0 : v;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v4i a = convert(in + i);
    const v4i b = convert(in + i + 4);
#if defined(__SSE2__)
    // Every value already lies in the 16-bit range, so the saturating pack keeps it as it is.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32((__m128i)a, (__m128i)b));
#else
    for (int k = 0; k < 4; ++k) {
      out[i + static_cast<std::size_t>(k)] = static_cast<std::int16_t>(a[k]);
      out[i + 4 + static_cast<std::size_t>(k)] = static_cast<std::int16_t>(b[k]);
    }
#endif
  }
  // The last 0 to 7 samples: of 11, eight go through the lanes and three come here. float_to_pcm16
  // has to round and clamp as convert does, or a sample's value would depend on its place in the
  // block.
  for (; i < n; ++i) out[i] = float_to_pcm16(in[i]);
}

// Divides by 32767, so 32767 becomes exactly 1.0 and -32768 about -1.0000305. The lanes and the
// tail loop must keep the same divisor.
void pcm16_to_float(const std::int16_t* in, std::size_t n, float* out) {
  // Eight at a time: the division is the same single-precision division per sample.
  using v8f = float __attribute__((vector_size(32)));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    v8f x = {static_cast<float>(in[i]),     static_cast<float>(in[i + 1]), static_cast<float>(in[i + 2]),
             static_cast<float>(in[i + 3]), static_cast<float>(in[i + 4]), static_cast<float>(in[i + 5]),
             static_cast<float>(in[i + 6]), static_cast<float>(in[i + 7])};
    x = x / 32767.0f;
    std::memcpy(out + i, &x, sizeof x);
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) / 32767.0f;
}

Result<std::vector<float>> read_track_chunk(WavReader& reader, std::size_t n) {
  std::vector<float> out;
  if (auto s = read_track_chunk_into(reader, n, out); !s) return std::unexpected(s.error());
  return out;
}

Status read_track_chunk_into(WavReader& reader, std::size_t n, std::vector<float>& out) {
  // The buffer keeps its size between calls (no zero-filling of memory about to be overwritten)
  // and is cut to what was read at the end.
  if (out.size() < n) out.resize(std::min<std::size_t>(n, std::max<std::size_t>(out.size(), std::size_t(1) << 22)));
  // Samples pass through this block on the stack, so decoding needs no second allocation. The
  // first resize above stops at 4,194,304 elements or the size `out` already has, so a huge n
  // reserves nothing like its full length up front.
  std::int16_t block[8192];
  std::size_t done = 0;
  while (done < n) {
    const std::size_t want = std::min<std::size_t>(8192, n - done);
    // Doubles as data actually arrives, without exceeding n. Starting empty with n = 10,000,000,
    // the size goes from 4,194,304 to 8,388,608 and then to 10,000,000.
    if (done + want > out.size()) out.resize(std::min(n, std::max(done + want, 2 * out.size())));
    auto got = reader.read_samples(block, want);
    if (!got) {
      // Samples decoded before the error are discarded, so a failed call does not leave a partial
      // chunk behind.
      out.clear();
      return fail("Failed to decode meeting audio: " + got.error());
    }
    if (*got == 0) break;
    pcm16_to_float(block, *got, out.data() + done);
    done += *got;
  }
  // Drops the unused tail, including leftovers from an earlier, longer call. An empty result with
  // success means the track has ended, or that n was 0.
  out.resize(done);
  return ok();
}

}  // namespace qv
