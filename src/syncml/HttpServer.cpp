#include "syncml/HttpServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "infra/Logger.h"

namespace halyard::syncml {

namespace {

constexpr char kCategory[] = "syncml.http";

// Travels from OnRequest to Serve through the idle source. It owns one reference to `msg`, taken
// before queuing and dropped at the end of Serve.
struct PendingRequest {
    HttpServer* http;
    SyncMLServer* server;
    SoupServerMessage* msg;
    HttpRequest request;
};

gboolean Serve(gpointer data) {
    // Takes back the ownership that OnRequest released into the idle source, so the request is
    // freed on return.
    std::unique_ptr<PendingRequest> p(static_cast<PendingRequest*>(data));
    const HttpResponse r = p->server->Handle(p->request);
    soup_server_message_set_status(p->msg, static_cast<guint>(r.httpStatus), nullptr);
    if (!r.body.empty()) {
        // The body is copied because `r` dies with this function, while libsoup writes the answer
        // later.
        soup_server_message_set_response(p->msg, r.contentType.c_str(), SOUP_MEMORY_COPY,
                                         r.body.data(), r.body.size());
    }
    // Resumed only once status and body are set, since libsoup may send from here on; the
    // reference goes last.
    soup_server_message_unpause(p->msg);
    g_object_unref(p->msg);
    return G_SOURCE_REMOVE;
}

// The key of a connection: its peer's address and port.
std::string PeerKey(GSocketAddress* address) {
    if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) {
        return {};
    }
    auto* inet = G_INET_SOCKET_ADDRESS(address);
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
    std::string key =
        std::string(host) + " " + std::to_string(g_inet_socket_address_get_port(inet));
    g_free(host);
    return key;
}

}  // namespace

struct HttpServer::Connections {
    struct Entry {
        GSocket* socket = nullptr;  // owned by the connection
        bool inRequest = false;
        bool ending = false;  // shut down to make room; gone once libsoup lets go of it
        gint64 idleSince = 0;
    };
    std::map<std::string, Entry> open;  // by PeerKey

    Entry* Find(SoupServerMessage* msg) {
        auto it = open.find(PeerKey(soup_server_message_get_remote_address(msg)));
        return it != open.end() ? &it->second : nullptr;
    }
    int Counted() const {
        return static_cast<int>(std::count_if(open.begin(), open.end(),
                                              [](const auto& e) { return !e.second.ending; }));
    }
};

namespace {

// Weak reference data of a connection: takes it out of the table when it is freed.
struct ConnectionGone {
    std::shared_ptr<HttpServer::Connections> table;
    std::string key;
    GSocket* socket;  // a later connection from the same peer address is not this one
};

}  // namespace

HttpServer::HttpServer(SyncMLServer* server)
    : m_server(server), m_connections(std::make_shared<Connections>()) {}

HttpServer::~HttpServer() {
    if (m_expiry != 0) {
        g_source_remove(m_expiry);
    }
    if (m_retry != 0) {
        g_source_remove(m_retry);
    }
    if (m_incoming != nullptr) {
        g_source_destroy(m_incoming);
        g_source_unref(m_incoming);
    }
    if (m_listener != nullptr) {
        g_socket_close(m_listener, nullptr);
        g_object_unref(m_listener);
    }
    if (m_soup != nullptr) {
        soup_server_disconnect(m_soup);
        g_object_unref(m_soup);
    }
}

bool HttpServer::Listen(const std::string& host, int port, const std::string& path,
                        std::string* error) {
    m_path = path;
    m_soup = soup_server_new("server-header", "halyard-syncml", nullptr);
    g_signal_connect(m_soup, "request-started", G_CALLBACK(OnRequestStarted), this);
    soup_server_add_handler(m_soup, path.c_str(), OnRequest, this, nullptr);
    GInetAddress* address = g_inet_address_new_from_string(host.c_str());
    if (address == nullptr) {
        *error = "'" + host + "' is not an IP address";
        return false;
    }
    GSocketAddress* socket = g_inet_socket_address_new(address, static_cast<guint16>(port));
    GError* gerror = nullptr;
    m_listener = g_socket_new(g_inet_address_get_family(address), G_SOCKET_TYPE_STREAM,
                              G_SOCKET_PROTOCOL_TCP, &gerror);
    g_object_unref(address);
    bool ok = m_listener != nullptr;
    if (ok) {
        g_socket_set_blocking(m_listener, FALSE);
        g_socket_set_listen_backlog(m_listener, 128);
        ok = g_socket_bind(m_listener, socket, TRUE, &gerror) &&
             g_socket_listen(m_listener, &gerror);
    }
    g_object_unref(socket);
    if (!ok) {
        *error = gerror != nullptr ? gerror->message : "cannot listen";
        g_clear_error(&gerror);
        return false;
    }
    if (GSocketAddress* bound = g_socket_get_local_address(m_listener, nullptr)) {
        m_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_object_unref(bound);
    }
    // Files the process needs besides its connections (the bus, the databases, the log) stay
    // available however many clients come.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const long spare = static_cast<long>(limit.rlim_cur) - 64;
        m_maxConnections = static_cast<int>(std::clamp<long>(spare, 4, kMaxConnections));
    }
    WatchListener();
    // Abandoned sessions are ended even when no request comes.
    m_expiry = g_timeout_add_seconds(
        5,
        [](gpointer s) -> gboolean {
            static_cast<SyncMLServer*>(s)->ExpireSessions();
            return G_SOURCE_CONTINUE;
        },
        m_server);
    return true;
}

void HttpServer::WatchListener() {
    m_incoming = g_socket_create_source(m_listener, G_IO_IN, nullptr);
    g_source_set_callback(m_incoming, G_SOURCE_FUNC(OnIncoming), this, nullptr);
    g_source_attach(m_incoming, g_main_context_get_thread_default());
}

gboolean HttpServer::OnIncoming(GSocket*, GIOCondition, gpointer self) {
    auto* http = static_cast<HttpServer*>(self);
    // A few at a time: requests already in hand are served in between.
    for (int i = 0; i < 32; ++i) {
        GError* gerror = nullptr;
        GSocket* client = g_socket_accept(http->m_listener, nullptr, &gerror);
        if (client == nullptr) {
            if (g_error_matches(gerror, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
                g_clear_error(&gerror);
                return G_SOURCE_CONTINUE;
            }
            // No file left, say: the waiting connections stay queued, and accepting starts
            // again after a pause (the listener stays readable, so watching it would spin).
            log::Warning(kCategory, "Cannot accept a connection: %s; trying again shortly",
                         gerror != nullptr ? gerror->message : "");
            g_clear_error(&gerror);
            g_source_unref(http->m_incoming);
            http->m_incoming = nullptr;
            http->m_retry = g_timeout_add(
                250,
                [](gpointer s) -> gboolean {
                    auto* h = static_cast<HttpServer*>(s);
                    h->m_retry = 0;
                    h->WatchListener();
                    return G_SOURCE_REMOVE;
                },
                http);
            return G_SOURCE_REMOVE;
        }
        if (http->m_connections->Counted() >= http->m_maxConnections && !http->MakeRoom()) {
            if (!http->m_refusing) {
                log::Warning(kCategory, "%d connections are in a request: further ones are closed",
                             http->m_connections->Counted());
            }
            http->m_refusing = true;
            g_socket_close(client, nullptr);
            g_object_unref(client);
            continue;
        }
        http->m_refusing = false;
        // Every wait of the connection for the client ends after this long.
        g_socket_set_timeout(client, kIdleSeconds);
        GSocketConnection* connection = g_socket_connection_factory_create_connection(client);
        GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
        const std::string key = PeerKey(remote);
        http->m_connections->open[key] = {client, false, false, g_get_monotonic_time()};
        g_object_unref(client);
        g_object_weak_ref(
            G_OBJECT(connection),
            [](gpointer data, GObject*) {
                std::unique_ptr<ConnectionGone> gone(static_cast<ConnectionGone*>(data));
                auto it = gone->table->open.find(gone->key);
                if (it != gone->table->open.end() && it->second.socket == gone->socket) {
                    gone->table->open.erase(it);
                }
            },
            new ConnectionGone{http->m_connections, key, client});
        GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
        if (!soup_server_accept_iostream(http->m_soup, G_IO_STREAM(connection), local, remote,
                                         &gerror)) {
            log::Warning(kCategory, "A connection could not be served: %s",
                         gerror != nullptr ? gerror->message : "");
            g_clear_error(&gerror);
        }
        g_clear_object(&local);
        g_clear_object(&remote);
        g_object_unref(connection);
    }
    return G_SOURCE_CONTINUE;
}

bool HttpServer::MakeRoom() {
    Connections::Entry* oldest = nullptr;
    for (auto& [key, e] : m_connections->open) {
        if (!e.inRequest && !e.ending && (oldest == nullptr || e.idleSince < oldest->idleSince)) {
            oldest = &e;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    // libsoup reads the end of the stream and lets the connection go.
    oldest->ending = true;
    g_socket_shutdown(oldest->socket, TRUE, TRUE, nullptr);
    return true;
}

void HttpServer::OnRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer self) {
    g_signal_connect(msg, "got-headers", G_CALLBACK(OnGotHeaders), self);
    g_signal_connect(msg, "finished", G_CALLBACK(OnFinished), self);
}

void HttpServer::OnFinished(SoupServerMessage* msg, gpointer self) {
    if (Connections::Entry* e = static_cast<HttpServer*>(self)->m_connections->Find(msg)) {
        e->inRequest = false;
        e->idleSince = g_get_monotonic_time();
    }
}

void HttpServer::OnGotHeaders(SoupServerMessage* msg, gpointer self) {
    auto* http = static_cast<HttpServer*>(self);
    if (Connections::Entry* e = http->m_connections->Find(msg)) {
        e->inRequest = true;
    }
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (std::strcmp(soup_server_message_get_method(msg), "POST") != 0) {
        return;  // answered 405 by the handler
    }
    // A refused body is still read (the connection stays in step) but not kept.
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) {
        soup_message_body_set_accumulate(body, FALSE);
        soup_server_message_set_status(msg, SOUP_STATUS_LENGTH_REQUIRED, nullptr);
        return;
    }
    const goffset length = soup_message_headers_get_content_length(headers);
    if (length > http->m_server->Config().maxMsgSize) {
        log::Warning(kCategory, "A request of %lld bytes refused", static_cast<long long>(length));
        soup_message_body_set_accumulate(body, FALSE);
        soup_server_message_set_status(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
    }
}

void HttpServer::OnRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                           gpointer self) {
    auto* http = static_cast<HttpServer*>(self);
    if (soup_server_message_get_status(msg) != 0 && soup_server_message_get_status(msg) != 200) {
        return;  // refused while the headers came
    }
    // libsoup also routes paths below the registered one here: with "/sync" registered, "/sync/x"
    // arrives and gets 404.
    if (http->m_path != path) {
        soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
        return;
    }
    if (std::strcmp(soup_server_message_get_method(msg), "POST") != 0) {
        soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        return;
    }
    auto pending = std::make_unique<PendingRequest>();
    pending->http = http;
    pending->server = http->m_server;
    pending->msg = msg;
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // GLib may return a null pointer for empty data, which must not reach assign().
    pending->request.body.assign(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    // Without an output argument the parameters are dropped: "text/plain; charset=utf-8" yields
    // "text/plain".
    const char* type = soup_message_headers_get_content_type(
        soup_server_message_get_request_headers(msg), nullptr);
    pending->request.contentType = type != nullptr ? type : "";
    if (query != nullptr) {
        if (const char* token = static_cast<const char*>(g_hash_table_lookup(query, "s"))) {
            pending->request.sessionToken = token;
        }
    }
    // The reference keeps the message alive until Serve runs, and the pause stops libsoup from
    // answering when this handler returns.
    g_object_ref(msg);
    soup_server_message_pause(msg);
    g_idle_add(Serve, pending.release());
}

}  // namespace halyard::syncml
