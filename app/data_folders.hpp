#pragma once
// Where the program keeps its files: the data folder (meeting database and, by default, the
// meeting folders), the models folder shared with the sibling application, and the one-time move
// of the data kept under the product's earlier name. Nothing here is cached or created: each
// caller asks again.
#include <filesystem>

namespace qv {

// `quorvane` under the roaming data folder when meetings.sqlite3 exists there; else `quorvane`
// under the local data folder (the roaming one when the local one is unknown; "." when both are).
std::filesystem::path app_data_dir();

// `corvind/models` under the local data folder ("." when it is unknown).
std::filesystem::path models_dir();

// Moves meetings.sqlite3 (with its -shm and -wal files) and the `meetings` folder from the
// legacy folder `harbelune` under the roaming data folder into `data_folder`. Never replaces
// anything; failures are logged under quorvane::meeting and never stop the caller.
void migrate_legacy_data_folder(const std::filesystem::path& data_folder);

}  // namespace qv
