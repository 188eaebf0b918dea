/*
 * Fills buffers with random bytes from the kernel and builds integers, UUIDs and random strings on
 * top of that one function.
 */
#include "app/support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

namespace qv::random {

void fill(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    // On another error the part still unfilled is read from /dev/urandom.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::ifstream urandom("/dev/urandom", std::ios::binary);
      urandom.read(reinterpret_cast<char*>(out.data() + done), static_cast<std::streamsize>(out.size() - done));
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::uint64_t next_u64() {
  std::uint8_t bytes[8];
  fill(bytes);
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  fill(b);
  // Sets the version and variant bits and leaves the others random: 0xAB becomes 0x4B here, and
  // 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// The alphabet must hold 1 to 256 characters. With 62 the limit is 248: bytes 248 to 255 are
// dropped, as they would favour the first eight characters. Each 64-bit value gives up to eight
// candidates.
std::string random_chars(size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    std::uint64_t v = next_u64();
    for (int i = 0; i < 8 && out.size() < length; ++i) {
      std::uint8_t byte = static_cast<std::uint8_t>(v >> (8 * i));
      // Rejection sampling keeps the choice uniform.
      size_t limit = 256 - (256 % alphabet.size());
      if (byte < limit) out.push_back(alphabet[byte % alphabet.size()]);
    }
  }
  return out;
}

}  // namespace qv::random
