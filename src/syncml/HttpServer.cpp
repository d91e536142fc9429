/*
 * Feeds HTTP requests from libsoup to the SyncML server and sends its answers back. A request
 * passes through three callbacks: its start, where the header check is attached; its headers,
 * where a body without a length or above the limit is refused; and the handler, which copies what
 * the server needs and pauses the message. An idle callback then runs the server and resumes the
 * message. The SyncML server is borrowed and must outlive this object, while the libsoup server
 * and the expiry timer belong to it.
 */
#include "syncml/HttpServer.h"

#include <cstring>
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

}  // namespace

HttpServer::~HttpServer() {
    // The main context owns the timer, which would otherwise go on firing after this object is
    // gone. It is 0 unless Listen succeeded.
    if (m_expiry != 0) {
        g_source_remove(m_expiry);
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
    g_object_unref(address);
    GError* gerror = nullptr;
    const gboolean ok =
        soup_server_listen(m_soup, socket, static_cast<SoupServerListenOptions>(0), &gerror);
    g_object_unref(socket);
    if (!ok) {
        *error = gerror != nullptr ? gerror->message : "cannot listen";
        g_clear_error(&gerror);
        return false;
    }
    // Asks libsoup for the port in use, because with port 0 the system picks it while binding.
    GSList* uris = soup_server_get_uris(m_soup);
    if (uris != nullptr) {
        m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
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

void HttpServer::OnRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer self) {
    g_signal_connect(msg, "got-headers", G_CALLBACK(OnGotHeaders), self);
}

// Runs before the body is read, the last moment at which keeping it in memory can be prevented. It
// doesn't look at the path, so an oversized POST to another path gets 413, not 404.
void HttpServer::OnGotHeaders(SoupServerMessage* msg, gpointer self) {
    auto* http = static_cast<HttpServer*>(self);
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
    // A body of exactly the maximum size passes; one byte more is refused.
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
