#pragma once
// Whether the program runs from a system package's files: the package manager then owns its
// installation (its updates, and the launch-at-login entry it ships). Decided anew at each call.
#include <filesystem>
#include <vector>

namespace qv {

// True when the running program's file (/proc/self/exe) is listed among the files of the
// installed package "quorvane" in the package manager's database.
bool is_packaged_install();

// The same test for any program file against the given package file lists (one path a line).
bool is_listed_in_package(const std::filesystem::path& program, const std::vector<std::filesystem::path>& file_lists);

}  // namespace qv
