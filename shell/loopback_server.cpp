/*
 * Opens a libsoup server on an IPv4 loopback port and reads the chosen port back from the server's
 * own URI list, turning a failure of either step into an error result.
 */
#include "shell/loopback_server.hpp"

#include <string>

namespace qv::shell {

Result<int> listen_on_loopback(SoupServer* server, std::string_view what) {
  GError* error = nullptr;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string message = error ? error->message : "cannot listen";
    g_clear_error(&error);
    return fail(message);
  }
  GSList* uris = soup_server_get_uris(server);
  const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  // An empty URI list leaves port at -1, which is refused here.
  if (port <= 0) return fail(std::string(what) + " has no port");
  return port;
}

}  // namespace qv::shell
