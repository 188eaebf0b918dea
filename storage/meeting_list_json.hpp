#pragma once
// The meeting list as its JSON text, written straight from the query's rows: no Meeting record
// and no JSON document is built, so a large library is held once, as the text.
#include <string>

#include "storage/database.hpp"

namespace qv {

// The same text as serialize_meetings(load_meetings(db)): every meeting, newest started_at first,
// rows that load_meetings leaves out left out here too.
std::string meetings_json(Database& db);

}  // namespace qv
