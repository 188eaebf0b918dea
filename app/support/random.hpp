#pragma once
// The system random source, UUIDs (version 4, hyphenated lower case) and random names.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::random {

void fill(std::span<std::uint8_t> out);
std::uint64_t next_u64();
std::string uuid_v4();
// `length` characters drawn from `alphabet`.
std::string random_chars(size_t length, std::string_view alphabet);

}  // namespace qv::random
