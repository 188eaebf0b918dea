#pragma once
// The program's own small servers (the media server, the answer socket) listen on the loopback
// address only, on a port the system picks.
#include <libsoup/soup.h>

#include <string_view>

#include "app/support/result.hpp"

namespace qv::shell {

// Makes `server` listen on a free port of 127.0.0.1 and answers that port. `what` names the
// server in the error.
Result<int> listen_on_loopback(SoupServer* server, std::string_view what);

}  // namespace qv::shell
