#pragma once
// The two schemes of the web view: the page's own files (embedded, with the content security
// policy as a response header) and command answers too large for the script-message reply, and
// local files from the asset scope (with byte ranges).
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "shell/asset_scope.hpp"
#include "shell/bulk_answers.hpp"

namespace qv::shell {

// The decompressed bytes of an embedded page file ("/index.html"), none when there is none.
std::optional<std::string> embedded_page_file(const std::string& path, std::string* mime_type = nullptr);

// Registers both schemes on the context; the scope and the route's answers must outlive it. Page
// responses carry the given content security policy.
void register_page_schemes(WebKitWebContext* context, const AssetScope& scope, std::string policy,
                           BulkAnswerRoute answers = {});

// The media type of a local file, guessed from its name (application/octet-stream when unknown).
std::string media_type_for(const std::string& path);

}  // namespace qv::shell
