/*
 * Performs one blocking GET by driving a libcurl multi handle in a loop on the caller's thread.
 * While curl_multi_perform runs, libcurl hands header lines to on_header and body pieces to
 * on_body; both record what they see in a shared Transfer and call the handler from there. A
 * callback ends the transfer by returning 0, which libcurl reports as an error, so https_get reads
 * the Transfer's flags to tell a requested stop from a handler error or a network failure. Between
 * steps the loop also checks the cancel flag and the no-data limit.
 */
#include "models/https_client.hpp"

#include <chrono>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace qv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// call_once makes concurrent first requests wait until libcurl's process-wide setup is finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, so the result does not depend on the locale. Header names are
// case-insensitive, and HTTP/2 sends them in lower case.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Returns a view into the caller's text with blanks and the line ending cut: " 42\r\n" gives "42".
std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

// State of one request, shared by both callbacks and the loop in https_get. All of them run on the
// same thread, so it needs no lock.
struct Transfer {
  const HttpsHandler* handler = nullptr;
  ResponseHead head;
  // True from a status line until the blank line that ends its headers.
  bool in_response = false;
  bool redirecting = false;  // the current response names a Location that libcurl follows
  // Set once the final head has arrived; from then on header lines are trailers and on_head is not
  // called again.
  bool head_done = false;
  bool stopped = false;
  std::optional<std::string> handler_error;
  SteadyClock::time_point last_byte = SteadyClock::now();
};

// libcurl passes one header line per call, not null-terminated. Returning length continues the
// transfer; any other value aborts it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  t->last_byte = SteadyClock::now();
  if (t->head_done) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new response (the first, or the one after a redirect or an interim answer).
    t->head = ResponseHead{};
    t->in_response = true;
    t->redirecting = false;
    size_t space = line.find(' ');
    // "HTTP/2 404" is read digit by digit as 4, 40, 404. Without digits after the space the status
    // stays 0.
    if (space != std::string_view::npos) {
      long status = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->head.status = status;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    if (!t->in_response) return length;
    t->in_response = false;
    const long status = t->head.status;
    // Interim answers and redirects (which libcurl follows) are not the final head.
    if (status >= 100 && status < 200) return length;
    // A 3xx without a Location, such as a plain 304, is not followed and so counts as the final
    // head.
    if (status >= 300 && status < 400 && t->redirecting) return length;
    t->head_done = true;
    if (t->handler->on_head && t->handler->on_head(t->head) == HeadDecision::Stop) {
      t->stopped = true;
      return 0;
    }
    return length;
  }
  if (starts_with_no_case(line, "content-length:")) {
    // 15 is the length of the prefix, colon included; likewise 9 and 14 below.
    std::string_view v = trim_header_value(line.substr(15));
    std::uint64_t n = 0;
    bool valid = !v.empty();
    for (char c : v) {
      // The bound keeps n * 10 + 9 within 64 bits: the largest n let through is
      // 1844674407370955160. One bad character discards the whole value, so the length is reported
      // as unknown and not as a truncated number.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        valid = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    t->head.content_length = valid ? std::optional<std::uint64_t>(n) : std::nullopt;
  } else if (starts_with_no_case(line, "location:")) {
    t->redirecting = !trim_header_value(line.substr(9)).empty();
  } else if (starts_with_no_case(line, "content-range:")) {
    t->head.content_range = std::string(trim_header_value(line.substr(14)));
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  t->last_byte = SteadyClock::now();
  if (!t->head_done) {
    // A body without a blank line before it cannot happen with HTTP; be safe anyway.
    t->head_done = true;
    if (t->handler->on_head && t->handler->on_head(t->head) == HeadDecision::Stop) {
      t->stopped = true;
      return 0;
    }
  }
  if (t->handler->on_data) {
    // The handler's text is kept here because libcurl would only report a generic write error.
    if (auto written = t->handler->on_data(std::string_view(data, length)); !written) {
      t->handler_error = written.error();
      return 0;
    }
  }
  return length;
}

// Owns the libcurl handles, so every return of https_get releases them. The order matters: the
// easy handle leaves the multi handle before either is freed, and the header list goes last
// because libcurl only borrows it.
struct EasyHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  ~EasyHandles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
};

}  // namespace

// phrase stays null for a code outside the table. A status of 0, left by a status line without
// digits, prints as HTTP 0 with the unknown marker.
std::string http_status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("HTTP {} {}", status, phrase ? phrase : "<unknown status code>");
}

// Blocks until the transfer ends. The handler and the cancel flag are used by pointer, so both
// must outlive the call; with a null cancel the request cannot be cancelled. An HTTP error status
// is not a failure here: it reaches on_head, and if the handler lets the body come in, the result
// is still Complete.
std::expected<TransferEnd, TransferError> https_get(const std::string& url, const HttpsOptions& options,
                                                    const HttpsHandler& handler, const std::atomic<bool>* cancel) {
  global_init();
  EasyHandles h;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (!h.easy || !h.multi) return std::unexpected(TransferError{"Could not create the HTTPS client", false});

  Transfer t;
  t.handler = &handler;
  char errors[CURL_ERROR_SIZE] = {0};
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  // Keeps libcurl from using signals for timeouts, which do not suit a multi-threaded program.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  if (options.total_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  for (const std::string& header : options.headers) h.headers = curl_slist_append(h.headers, header.c_str());
  if (h.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) {
    return std::unexpected(TransferError{"Could not start the HTTPS request", false});
  }

  // Starts the no-data clock with the request, so time spent on name lookup and connecting counts
  // towards the limit too.
  t.last_byte = SteadyClock::now();
  const auto no_data_limit = std::chrono::milliseconds(options.no_data_timeout_ms);
  for (;;) {
    // Checked before each step, so a flag that is already set ends the call before anything is
    // sent.
    if (cancel && cancel->load()) return TransferEnd::Cancelled;
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      return std::unexpected(TransferError{"The HTTPS client failed", t.head_done});
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(h.multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURLcode code = message->data.result;
      if (code == CURLE_OK) return TransferEnd::Complete;
      if (t.stopped) return TransferEnd::Stopped;
      if (t.handler_error) return std::unexpected(TransferError{*t.handler_error, t.head_done});
      std::string text = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(code));
      // The buffer holds the detail and curl_easy_strerror the general kind; both are joined
      // unless the detail already contains the general text.
      if (errors[0] && text.find(curl_easy_strerror(code)) == std::string::npos) {
        text = fmt::format("{}: {}", curl_easy_strerror(code), text);
      }
      return std::unexpected(TransferError{std::move(text), t.head_done});
    }
    if (running == 0) return TransferEnd::Complete;
    int ready = 0;
    curl_multi_poll(h.multi, nullptr, 0, 100, &ready);
    if (handler.on_tick) handler.on_tick();
    // Measured after the wait, so the limit is noticed about one step late at most: 30000 ms is
    // acted on by roughly 30100 ms.
    if (options.no_data_timeout_ms > 0 && SteadyClock::now() - t.last_byte > no_data_limit) {
      return std::unexpected(TransferError{
          fmt::format("Operation timed out: no data received for {} ms", options.no_data_timeout_ms), t.head_done});
    }
  }
}

}  // namespace qv
