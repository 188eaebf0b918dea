#pragma once
// Puts a verified download into place: a plain file is moved to its final name; a gzip tar
// archive is unpacked into "<destination>.extracting" and moved into place as the model folder.
// Unpacking writes only plain files and folders, strictly inside the temporary folder: entries
// with "..", absolute paths, links and special files are refused, no link on disk is followed,
// and permission bits are masked (no set-id bits, no group or world write).
#include <filesystem>
#include <string>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

// True when any component of the path is "..".
bool has_parent_component(const std::string& path);

// The entries of `folder` that are folders and not links, in listing order; an entry that
// cannot be read is skipped. Fails only when the folder cannot be read.
Result<std::vector<std::filesystem::path>> list_subdirectories(const std::filesystem::path& folder);

Status unpack_model_archive(const std::filesystem::path& partial, const std::filesystem::path& destination);

Status install_download(bool is_archive, const std::filesystem::path& partial,
                        const std::filesystem::path& destination);

}  // namespace qv
