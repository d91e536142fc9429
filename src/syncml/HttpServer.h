// The HTTP side of halyard-syncml: a libsoup 3 server on the thread-default GLib main context
// (the one the engine client iterates while it waits), POST on one path. Each request body is
// handed to the SyncML server from an idle callback, with the request paused, so that the
// engine calls it makes may iterate the context without running inside libsoup's own code.
//
// A body above the server's maximum message size is refused with 413 and not kept in memory;
// a request without a Content-Length with 411; another method with 405; another path with 404.
#pragma once

#include <libsoup/soup.h>

#include <string>

#include "syncml/SyncMLServer.h"

namespace halyard::syncml {

class HttpServer {
public:
    explicit HttpServer(SyncMLServer* server) : m_server(server) {}
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `host`:`port` (port 0: a free one) and serves `path`. False with *error.
    bool Listen(const std::string& host, int port, const std::string& path, std::string* error);
    // The port actually bound.
    int Port() const { return m_port; }

private:
    static void OnRequestStarted(SoupServer* server, SoupServerMessage* msg, gpointer self);
    static void OnGotHeaders(SoupServerMessage* msg, gpointer self);
    static void OnRequest(SoupServer* server, SoupServerMessage* msg, const char* path,
                          GHashTable* query, gpointer self);

    SyncMLServer* m_server;
    SoupServer* m_soup = nullptr;
    std::string m_path;
    int m_port = 0;
    guint m_expiry = 0;
};

}  // namespace halyard::syncml
