#pragma once
// The meeting list as its JSON text, written straight from the query's rows: no Meeting record
// and no JSON document is built, so a large library is held once, as the text.
#include <cstddef>
#include <functional>
#include <string>

#include "app/support/result.hpp"
#include "storage/database.hpp"

namespace qv {

// The same text as serialize_meetings(load_meetings(db)): every meeting, newest started_at first,
// rows that load_meetings leaves out left out here too. A list that cannot be read to its end is
// the database's error.
Result<std::string> meetings_json(Database& db);

// The same meetings in batches, for an answer that is sent while it is written: each batch is a
// JSON array of the next meetings, handed over once its text reaches `batch_bytes` (the last one
// when the rows end). Nothing is handed over for an empty library. Joined, the batches' elements
// are exactly the elements of meetings_json.
// A read error ends the batches with that error; the batches already handed over stand.
Status meetings_json_batches(Database& db, std::size_t batch_bytes, const std::function<void(std::string&&)>& batch);

}  // namespace qv
