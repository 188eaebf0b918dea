/*
 * Writes the entries to a JSON file, has a Python script turn them into an archive, and reads the
 * result back as bytes.
 */
#include "tests/models/archive_fixture.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/test_support.hpp"

namespace qv::test {

std::string make_archive(const std::filesystem::path& out, const json::Json& entries) {
  const std::filesystem::path spec = out.string() + ".json";
  write_file(spec, entries.dump());
  // Single quotes keep paths with spaces whole in the shell, so a path must not contain one
  // itself.
  std::string command = fmt::format("/usr/bin/python3 '{}' '{}' '{}'",
                                    (source_dir() / "tests/models/make_archive.py").string(), out.string(),
                                    spec.string());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_archive.py failed");
  std::filesystem::remove(spec);
  return read_file(out);
}

}  // namespace qv::test
