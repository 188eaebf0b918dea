/*
 * Answers the web view's requests for the page scheme and the asset scheme. register_page_schemes
 * gives WebKit one callback per scheme, and both run their handler through answer_guarded, which
 * turns a failure into an error reply. A page request goes to the bulk-answer route or to the
 * decompressed embedded files. An asset request must first be resolved by the scope; then the file
 * is opened and its Range header decides which bytes go out. Replies built here end in finish,
 * which passes the stream and headers to WebKit.
 */
#include "shell/page_schemes.hpp"

#include <brotli/decode.h>
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "shell/app_config.hpp"
#include "shell/byte_range.hpp"
#include "shell/callback_guard.hpp"
#include "ui/embedded_assets.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kTarget = "quorvane";
// A bounded range request is answered with at most this much.
constexpr std::uint64_t kMaxRangeBytes = 8 * 1024 * 1024;

// Takes over the caller's reference to `stream` as well as the headers, so a caller must not
// release or use either afterwards. A null `mime_type` leaves the content type unset.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status, const char* reason,
            const char* mime_type, SoupMessageHeaders* headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  if (mime_type) webkit_uri_scheme_response_set_content_type(response, mime_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own reference to the response, and the response one to the stream, so
  // dropping ours here does not cut off a body still being read.
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_bytes(WebKitURISchemeRequest* request, std::string bytes, int status, const char* reason,
                  const char* mime_type, SoupMessageHeaders* headers) {
  gsize size = bytes.size();
  // g_bytes_new copies the bytes: WebKit reads the stream after this function has returned and
  // `bytes` is gone.
  GBytes* data = g_bytes_new(bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  finish(request, stream, static_cast<gint64>(size), status, reason, mime_type, headers);
}

// The reason phrase is also the plain-text body, so a 404 shows "Not Found". Null `headers` means
// a fresh set; a set passed in is used up by the reply.
void finish_status(WebKitURISchemeRequest* request, int status, const char* reason, SoupMessageHeaders* headers) {
  if (headers == nullptr) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  finish_bytes(request, reason, status, reason, "text/plain; charset=utf-8", headers);
}

// Gives an empty string when the address does not parse or its host is not "localhost". Both
// handlers refuse an empty path: page_answer with 404, asset_answer with 403.
std::string request_path(WebKitURISchemeRequest* request) {
  // The path as it stands in the address, still percent-encoded.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Keeping the path encoded leaves the callers' single unescape as the only decoding. "/%2561"
  // thus becomes "/%61"; decoding here too would turn it into "/a", a different file.
  GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY), nullptr);
  if (parsed == nullptr) return {};
  std::string path = g_uri_get_path(parsed);
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  g_uri_unref(parsed);
  if (host != "localhost") return {};
  return path;
}

// Belongs to the page scheme's registration, which deletes it through its destroy callback; the
// handler only reads it.
struct PageServing {
  std::string policy;
  BulkAnswerRoute answers;
};

void page_answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* serving = static_cast<const PageServing*>(data);
  const std::string* policy = &serving->policy;
  std::string path = request_path(request);
  // The prefix is compared with the still-encoded path. The route then answers the request itself,
  // so nothing more may be sent from here.
  if (path.starts_with(kBulkAnswerPath)) {
    serve_bulk_answer(request, path, serving->answers);
    return;
  }
  char* decoded = path.empty() ? nullptr : g_uri_unescape_string(path.c_str(), nullptr);
  std::string file = decoded ? decoded : "";
  g_free(decoded);
  // The bare root stands for the index page: "/" is looked up as "/index.html".
  if (file == "/" || file.empty()) file = "/index.html";
  // Built before the lookup, so the 404 reply carries the policy too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Security-Policy", policy->c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  std::string mime;
  // An empty path is an address request_path refused. Without this test the fallback above would
  // answer it with the index page.
  auto bytes = path.empty() ? std::nullopt : embedded_page_file(file, &mime);
  if (!bytes) {
    finish_status(request, 404, "Not Found", headers);
    return;
  }
  // With "nosniff" the web view checks a stylesheet's type against the Content-Type header of
  // the response, so the header must be there as well: without it the stylesheet is dropped.
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  finish_bytes(request, std::move(*bytes), 200, "OK", mime.c_str(), headers);
}

void asset_answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scope = static_cast<const AssetScope*>(data);
  std::string path = request_path(request);
  char* decoded = path.empty() ? nullptr : g_uri_unescape_string(path.c_str(), nullptr);
  if (decoded == nullptr) {
    // Undecodable or holding an encoded NUL.
    finish_status(request, 403, "Forbidden", nullptr);
    return;
  }
  std::string requested = decoded;
  g_free(decoded);
  // The scope judges the decoded path, and the path it returns, not the requested text, is what
  // gets opened below.
  auto file = scope->resolve(requested);
  if (!file) {
    log::warn(kTarget, "Asset request refused ({}): {}", file.error(), requested);
    finish_status(request, 403, "Forbidden", nullptr);
    return;
  }
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The scope has already accepted the path here, so a file that cannot be opened is a 404, unlike
  // the 403 of a refusal.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    finish_status(request, 404, "Not Found", nullptr);
    return;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  // The page and the assets have different schemes and so different origins; this header lets the
  // page's scripts read the reply.
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", kPageOrigin);
  std::optional<std::string_view> range_header;
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_text = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  if (range_text) range_header = range_text;
  RangeAnswer answer = answer_range(range_header, size, kMaxRangeBytes);
  std::string mime = media_type_for(file->string());
  if (answer.outcome == RangeOutcome::Unsatisfiable) {
    ::close(fd);
    soup_message_headers_replace(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
    finish_status(request, 416, "Range Not Satisfiable", headers);
    return;
  }
  // Both ends are inclusive: 1000 bytes without a range give 0 to 999 and a length of 1000. An
  // empty file is handled apart, because `size - 1` would wrap around in unsigned arithmetic.
  std::uint64_t first = answer.outcome == RangeOutcome::Partial ? answer.range.first : 0;
  std::uint64_t last = answer.outcome == RangeOutcome::Partial ? answer.range.last : (size == 0 ? 0 : size - 1);
  std::uint64_t length = size == 0 ? 0 : last - first + 1;
  GInputStream* stream = nullptr;
  // A descriptor stream runs on to the end of the file, so a piece that stops earlier needs its
  // own buffer. Of 1000 bytes, 0-499 is read into memory (500 < 1000), while 500-999 is streamed.
  if (answer.outcome == RangeOutcome::Partial && last + 1 < size) {
    // A bounded piece: read it into memory (at most kMaxRangeBytes).
    std::string bytes(length, '\0');
    ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(first));
    ::close(fd);
    if (got < 0) {
      finish_status(request, 500, "Internal Server Error", headers);
      return;
    }
    // pread may return fewer bytes than asked for; `length` follows it so that the announced
    // length matches the body.
    bytes.resize(static_cast<size_t>(got));
    length = bytes.size();
    GBytes* data_bytes = g_bytes_new(bytes.data(), bytes.size());
    stream = g_memory_input_stream_new_from_bytes(data_bytes);
    g_bytes_unref(data_bytes);
  } else {
    // To the end of the file: stream it from the first byte.
    if (first > 0 && ::lseek(fd, static_cast<off_t>(first), SEEK_SET) < 0) {
      ::close(fd);
      finish_status(request, 500, "Internal Server Error", headers);
      return;
    }
    // TRUE makes the stream own the descriptor and close it, so this path must not close it as
    // well.
    stream = g_unix_input_stream_new(fd, TRUE);
  }
  if (answer.outcome == RangeOutcome::Partial) {
    // Built from the final `length`: first 500 and length 500 of 1000 bytes give "bytes
    // 500-999/1000".
    soup_message_headers_replace(headers, "Content-Range",
                                 fmt::format("bytes {}-{}/{}", first, first + length - 1, size).c_str());
    finish(request, stream, static_cast<gint64>(length), 206, "Partial Content", mime.c_str(), headers);
  } else {
    finish(request, stream, static_cast<gint64>(length), 200, "OK", mime.c_str(), headers);
  }
}

// Each request is answered once; every path answers as its last step, so a failure before it
// leaves the request to the guard's answer.
void answer_guarded(const char* what, void (*answer)(WebKitURISchemeRequest*, gpointer),
                    WebKitURISchemeRequest* request, gpointer data) {
  if (auto failure = guarded(what, [&] { answer(request, data); })) {
    // The message goes through "%s" so that a percent sign in it is not read as a format
    // directive.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", failure->c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  answer_guarded("Serving a page file", page_answer, request, data);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  answer_guarded("Serving a local audio file", asset_answer, request, data);
}

}  // namespace

std::string media_type_for(const std::string& path) {
  gboolean uncertain = FALSE;
  // No content is passed (null data, length 0), so the file is not read and only its name counts.
  // `uncertain` is not consulted: a weak guess is returned like a sure one.
  char* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string out = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return out;
}

// The path must match an entry exactly, including the leading slash. `mime_type` is written only
// on success.
std::optional<std::string> embedded_page_file(const std::string& path, std::string* mime_type) {
  for (const auto& asset : ui::embedded_assets()) {
    if (asset.path != path) continue;
    std::string out(asset.size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written. A count
    // other than asset.size is treated as a failure, so a shortened file is not served.
    size_t out_size = out.size();
    if (BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &out_size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != asset.size) {
      log::error(kTarget, "The embedded page file {} cannot be decompressed", path);
      return std::nullopt;
    }
    if (mime_type) *mime_type = std::string(asset.mime_type);
    return out;
  }
  return std::nullopt;
}

void register_page_schemes(WebKitWebContext* context, const AssetScope& scope, std::string policy,
                           BulkAnswerRoute answers) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kPageScheme, kAssetScheme}) {
    // Secure keeps WebKit from treating these addresses as insecure content; CORS-enabled lets
    // cross-origin requests to them be made under the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page,
                                         new PageServing{std::move(policy), std::move(answers)},
                                         [](gpointer p) { delete static_cast<PageServing*>(p); });
  // The scope is only borrowed, hence no destroy callback. The const_cast merely fits the untyped
  // data pointer; asset_answer casts it back to const.
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, const_cast<AssetScope*>(&scope), nullptr);
}

}  // namespace qv::shell
