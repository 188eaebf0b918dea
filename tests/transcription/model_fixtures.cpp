/*
 * Builds the generated speech models on first use and scripts the input that decides what they
 * answer. The models go into a folder named by a hash of the Python script, so a changed script
 * gets a new folder and an unchanged one is run once. Tests that alter files work on a copy,
 * because the generated folder is shared. TdtFrame values are laid out as audio samples, which
 * tdt_audio joins in frame order. The memory sources replace the machine's figures with fixed or
 * falling ones.
 */
#include "model_fixtures.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "tests/support/test_support.hpp"

namespace qv::test {
namespace {

std::filesystem::path script_path() { return source_dir() / "tests/transcription/make_models.py"; }

std::filesystem::path make_models_once() {
  std::string script = read_file(script_path());
  std::size_t key = std::hash<std::string>{}(script);
  std::filesystem::path base;
  // An unset or empty variable leads to a folder named by process id, which other processes do not
  // share.
  if (const char* dir = std::getenv("QUORVANE_BUILD_DIR"); dir && *dir) {
    base = std::filesystem::path(dir) / "generated-models";
  } else {
    base = std::filesystem::temp_directory_path() / fmt::format("quorvane-models-{}", ::getpid());
  }
  std::filesystem::path ready = base / fmt::format("{:x}", key);
  // The marker is written last, so a folder that has it is complete.
  if (std::filesystem::exists(ready / "done")) return ready;
  std::filesystem::create_directories(base);
  // The process id keeps two test programs from building in the same place; leftovers under that
  // name are removed first.
  std::filesystem::path staging = base / fmt::format("staging-{}-{}", ::getpid(), key);
  std::filesystem::remove_all(staging);
  std::string command = fmt::format("/usr/bin/python3 '{}' '{}'", script_path().string(), staging.string());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_models.py failed");
  write_file(staging / "done", "");
  std::error_code ec;
  // The finished folder appears in one step, marker included, so nobody finds it half filled.
  // Renaming onto a folder that already has files fails, and then this copy is discarded.
  std::filesystem::rename(staging, ready, ec);  // another test process may have won the race
  if (ec) std::filesystem::remove_all(staging);
  return ready;
}

}  // namespace

const std::filesystem::path& generated_models() {
  // A static local is initialised once even with several threads calling; if the script fails, the
  // exception leaves it unset and the next call tries again.
  static const std::filesystem::path path = make_models_once();
  return path;
}

std::filesystem::path copy_model_folder(const std::string& name, const std::filesystem::path& into) {
  std::filesystem::path target = into / name;
  std::filesystem::create_directories(target);
  std::filesystem::copy(generated_models() / name, target, std::filesystem::copy_options::recursive);
  return target;
}

TdtFrame& TdtFrame::after(int previous, int token, int duration, float score) {
  logit(previous, token) = score;
  // A row holds the 8 token scores, then 5 duration scores: token 3 with duration 2 sets columns 3
  // and 10.
  logit(previous, kVocab + duration) = score;
  return *this;
}

TdtFrame& TdtFrame::always(int token, int duration) {
  // Covers the 8 rows for previous tokens and leaves the last row, the weights, as it was.
  for (int previous = 0; previous < kVocab; ++previous) after(previous, token, duration);
  return *this;
}

std::vector<float> tdt_audio(const std::vector<TdtFrame>& frames) {
  std::vector<float> samples;
  for (const auto& frame : frames) samples.insert(samples.end(), frame.values.begin(), frame.values.end());
  return samples;
}

MemorySource fixed_memory(std::uint64_t total, std::uint64_t available) {
  return [=]() -> std::optional<MemoryFigures> { return MemoryFigures{total, available}; };
}

MemorySource memory_dropping_after(int good_reads) {
  // Shared, so copies of the returned source count their reads together.
  auto reads = std::make_shared<std::atomic<int>>(0);
  return [reads, good_reads]() -> std::optional<MemoryFigures> {
    // fetch_add gives the count before this read: with good_reads 2, reads 0 and 1 see 8 GiB and
    // the third sees 256 MiB.
    int n = reads->fetch_add(1);
    return MemoryFigures{16 * kGiB, n < good_reads ? 8 * kGiB : 256ull << 20};
  };
}

}  // namespace qv::test
