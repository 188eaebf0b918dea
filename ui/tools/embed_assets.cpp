// Build-time tool: embed_assets <out.cpp> <root> <relative files...>
//                  embed_assets <out.cpp> <root> --list <file naming one relative path a line>
// Writes a C++ source with each file Brotli-compressed as a byte array, and the table that
// qv::ui::embedded_assets() returns.
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string mime_for(const std::string& path) {
  auto ends = [&](const char* s) {
    std::string e(s);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_assets <out.cpp> <root> <files...>\n");
    return 2;
  }
  std::ostringstream out;
  out << "// Generated at build time from the page's files. Do not edit.\n"
         "#include \"ui/embedded_assets.hpp\"\n\nnamespace qv::ui {\nnamespace {\n";
  std::vector<std::string> names;
  if (argc == 5 && std::string(argv[3]) == "--list") {
    std::ifstream list(argv[4]);
    if (!list) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", argv[4]);
      return 1;
    }
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) names.push_back(line);
    }
  } else {
    for (int i = 3; i < argc; ++i) names.emplace_back(argv[i]);
  }
  std::vector<std::string> rows;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& rel = names[i];
    std::ifstream in(std::string(argv[2]) + "/" + rel, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", rel.c_str());
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t bound = BrotliEncoderMaxCompressedSize(data.size());
    if (bound == 0) bound = data.size() + 1024;
    std::vector<unsigned char> packed(bound);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &packed_size, packed.data())) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", rel.c_str());
      return 1;
    }
    std::string symbol = "asset_" + std::to_string(i);
    out << "const unsigned char " << symbol << "[] = {";
    for (size_t b = 0; b < packed_size; ++b) {
      if (b % 24 == 0) out << "\n ";
      out << ' ' << static_cast<int>(packed[b]) << ',';
    }
    out << "\n};\n";
    std::ostringstream row;
    row << "    {\"/" << rel << "\", \"" << mime_for(rel) << "\", " << symbol << ", " << packed_size << ", "
        << data.size() << "},\n";
    rows.push_back(row.str());
  }
  out << "const EmbeddedAsset table[] = {\n";
  for (const auto& r : rows) out << r;
  out << "};\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() { return table; }\n\n"
         "}  // namespace qv::ui\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
