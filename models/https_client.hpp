#pragma once
// One HTTPS GET through libcurl, streamed to a handler. HTTPS only, redirects included (to
// HTTPS only); certificates and host names are always verified, against the system's
// authorities or the CA file given. The transfer is driven in steps of at most 100 ms, so a
// cancel flag is noticed promptly even when the server sends nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

struct HttpsOptions {
  long connect_timeout_ms = 10'000;
  // The attempt fails when no byte arrives for this long; 0: no limit.
  long no_data_timeout_ms = 30'000;
  // Limit on the whole request, body included; 0: none.
  long total_timeout_ms = 0;
  std::string ca_file;               // empty: the system's authorities
  std::vector<std::string> headers;  // "Name: value"
};

// The head of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // the exact announced body length
  std::optional<std::string> content_range;     // as received, when present
};

// What the handler wants after seeing the head.
enum class HeadDecision { Receive, Stop };

struct HttpsHandler {
  // Called once, before any body byte. Stop ends the transfer at once (not an error).
  std::function<HeadDecision(const ResponseHead&)> on_head;
  // Each piece of the body as it arrives; an error ends the transfer with that text.
  std::function<Status(std::string_view)> on_data;
  // Called after every step of at most 100 ms (data or not); for progress reporting.
  std::function<void()> on_tick;
};

enum class TransferEnd {
  Complete,   // the whole body arrived
  Stopped,    // the handler stopped after the head
  Cancelled,  // the cancel flag was set
};

struct TransferError {
  std::string text;
  bool head_received = false;  // the failure came while the body was being received
};

std::expected<TransferEnd, TransferError> https_get(const std::string& url, const HttpsOptions& options,
                                                    const HttpsHandler& handler,
                                                    const std::atomic<bool>* cancel = nullptr);

// "HTTP 404 Not Found"; "<unknown status code>" for a code without a standard phrase.
std::string http_status_text(long status);

}  // namespace qv
