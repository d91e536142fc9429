// The HTTP side of halyard-syncml: a libsoup 3 server on the thread-default GLib main context
// (the one the engine client iterates while it waits), POST on one path. Each request body is
// handed to the SyncML server from an idle callback, with the request paused, so that the
// engine calls it makes may iterate the context without running inside libsoup's own code.
//
// A body above the server's maximum message size is refused with 413 and not kept in memory;
// a request without a Content-Length with 411; another method with 405; another path with 404.
//
// Connections are accepted here and handed to libsoup, so that a flood of them cannot stop the
// server or starve its clients: at most kMaxConnections are open at once (fewer when the
// process may open fewer files); a new one beyond that ends the connection that has waited
// longest between requests, or is closed itself when every connection is in a request; a
// connection that sends or takes nothing for kIdleSeconds is closed; and when accepting fails
// (no file descriptor left, say) it is tried again a moment later instead of never.
#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "syncml/SyncMLServer.h"

namespace halyard::syncml {

class HttpServer {
public:
    static constexpr int kMaxConnections = 128;
    static constexpr unsigned kIdleSeconds = 60;

    explicit HttpServer(SyncMLServer* server);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `host`:`port` (port 0: a free one) and serves `path`. False with *error.
    bool Listen(const std::string& host, int port, const std::string& path, std::string* error);
    // The port actually bound.
    int Port() const { return m_port; }
    struct Connections;

private:
    static gboolean OnIncoming(GSocket* socket, GIOCondition condition, gpointer self);
    static void OnFinished(SoupServerMessage* msg, gpointer self);
    void WatchListener();
    // Makes room for one more connection; false when every open one is in a request.
    bool MakeRoom();
    static void OnRequestStarted(SoupServer* server, SoupServerMessage* msg, gpointer self);
    static void OnGotHeaders(SoupServerMessage* msg, gpointer self);
    static void OnRequest(SoupServer* server, SoupServerMessage* msg, const char* path,
                          GHashTable* query, gpointer self);

    SyncMLServer* m_server;
    SoupServer* m_soup = nullptr;
    std::string m_path;
    int m_port = 0;
    guint m_expiry = 0;
    GSocket* m_listener = nullptr;
    GSource* m_incoming = nullptr;
    guint m_retry = 0;
    int m_maxConnections = kMaxConnections;
    bool m_refusing = false;
    // Shared with every open connection, which takes itself out when it is freed (possibly
    // after this object).
    std::shared_ptr<Connections> m_connections;
};

}  // namespace halyard::syncml
