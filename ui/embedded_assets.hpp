#pragma once
// The page's files, embedded into the program at build time, each stored Brotli-compressed.
#include <cstddef>
#include <span>
#include <string_view>

namespace qv::ui {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime_type;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace qv::ui
