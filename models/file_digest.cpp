/*
 * Hashes a file by feeding it to OpenSSL in chunks, so memory use stays fixed whatever the file's
 * size, and compares the result with an expected digest.
 */
#include "models/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "app/support/os_error.hpp"

namespace qv {

Result<std::string> sha256_hex_of_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return fail("Could not start SHA-256");
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer of 1 MiB (1 << 20 bytes) serves every read; n says how much of it is valid, since a
  // read may be short.
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      std::string text = last_os_error_text();
      ::close(fd);
      return fail(text);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0x3f gives 3, then f.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

Result<bool> sha256_file(const std::filesystem::path& path, const std::string& expected) {
  auto digest = sha256_hex_of_file(path);
  if (!digest) return fail(digest.error());
  // The comparison is byte for byte, so an expected digest with upper-case digits does not match.
  return *digest == expected;
}

}  // namespace qv
