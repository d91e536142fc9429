// The SyncML server's sessions: each SyncML session of a client (a phone, or any SyncML DS 1.1 or
// 1.2 client) becomes one engine session, played from the device's side through the connect
// library's device role (DeviceRole, step by step as the messages arrive); the session is the
// role's item store, over the device store and the server's package.
//
// The course of a session:
//   1. the client's first message: credentials, device information, one Alert per database.
//      The credentials are checked against the device's account (IDeviceConfig.GetDeviceInfo);
//      until they are good nothing reaches the engine. Each Alert becomes a SyncReq with the
//      client's anchors; the engine's 508 becomes a server Alert 201 (slow sync).
//   2. the client's Sync package: Add, Replace, Delete become the engine's Add, Update, Remove,
//      each answered by its own Status. When the package is complete: DoSync per database and
//      SyncDone, during which the engine's calls to the device sink fill the server's Sync
//      package.
//   3. the server's Sync package, split over as many messages as the client's MaxMsgSize needs
//      (objects larger than a message go in chunks when the client supports large objects).
//   4. the client's Map: MapLUID for every item the engine added. The session then ends: what
//      the phone now holds is committed to the device store and the engine session is released.
// A session that fails, is suspended or abandoned (no message within the session timeout, or a
// new session of the same device) is aborted with AbortSync; before the engine's SyncDone its
// device store changes are dropped and the engine's anchors stay as they were. Once SyncDone has
// run, the device store holds the session's resume point and what the phone has still to take
// (pending): a phone that comes back with that session's Last anchor resumes it as a fast sync,
// and the pending items go out first.
//
// Threading: everything runs on the thread of the GLib main context the engine client uses.
// While a session waits for the engine, the context keeps dispatching; a message arriving then
// for another session is answered 503 (the engine serves one device session at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "session/SyncInterfaces.h"
#include "syncml/DeviceStore.h"
#include "syncml/SmlTree.h"

namespace halyard::syncml {

struct DatabaseConfig {
    std::string name;                  // the main URI, "contacts"
    std::vector<std::string> aliases;  // further URIs clients use, "./contacts", "card"
    int32_t smlType = 0;               // 101 contacts, 102 calendar, 103 notes
    std::vector<int32_t> objectTypes;  // what the database holds, first the main type
    std::string defaultMime;           // sent when the client names no preference
    std::string defaultVersion;
};

// The default databases: contacts (101, vCard), calendar (102, events and tasks), tasks (102),
// notes (103), each with its common aliases.
std::vector<DatabaseConfig> DefaultDatabases();

struct ServerConfig {
    std::string serverUri = "halyard-syncml";  // the header's Source of our answers
    int64_t maxMsgSize = 1 << 20;              // the largest message we accept
    int64_t maxObjSize = 4 << 20;              // the largest object we accept
    bool acceptBasic = true;
    bool acceptMd5 = true;
    std::chrono::seconds sessionTimeout{300};
    size_t maxSessions = 64;  // open sessions (authenticated or not) at once
    std::vector<DatabaseConfig> databases = DefaultDatabases();
};

// The engine side of the server: a new SyncEngine object per session and the device accounts.
class IEngineAccess {
public:
    virtual ~IEngineAccess() = default;
    virtual HRESULT CreateSyncEngine(std::shared_ptr<ISyncEngine>* engine) = 0;
    virtual IDeviceConfig* DeviceConfig() = 0;
};

struct HttpRequest {
    std::string body;
    std::string contentType;
    std::string sessionToken;  // the "s" query parameter of the RespURI we handed out
};

struct HttpResponse {
    int httpStatus = 200;
    std::string body;
    std::string contentType;
};

class SyncMLSession;

class SyncMLServer {
public:
    // `baseUrl` is the URL clients reach this server at ("http://127.0.0.1:9000/sync"): the
    // RespURI of every answer adds "?s=<token>" to it.
    SyncMLServer(ServerConfig config, IEngineAccess* engine, DeviceStore* store,
                 std::string baseUrl);
    ~SyncMLServer();
    SyncMLServer(const SyncMLServer&) = delete;
    SyncMLServer& operator=(const SyncMLServer&) = delete;

    // Serves one HTTP request: a SyncML message in, the answer out. Never throws. HTTP 400 for a
    // body that is not a SyncML message in the declared encoding, 415 for another content type.
    HttpResponse Handle(const HttpRequest& request);

    void SetBaseUrl(std::string baseUrl) { m_baseUrl = std::move(baseUrl); }
    // Ends sessions that have been silent longer than the session timeout (AbortSync).
    void ExpireSessions();
    size_t OpenSessions() const { return m_sessions.size(); }
    const ServerConfig& Config() const { return m_config; }

private:
    friend class SyncMLSession;
    void Remove(const std::string& token);
    // Aborts every other open session of `session`'s device (it has just logged in).
    void EndOtherSessions(const SyncMLSession* session);

    ServerConfig m_config;
    IEngineAccess* m_engine;
    DeviceStore* m_store;
    std::string m_baseUrl;
    // An answer of the header's status alone (and Final).
    HttpResponse HeaderOnly(const struct SmlHeader& header, Encoding encoding, int code);

    std::map<std::string, std::shared_ptr<SyncMLSession>> m_sessions;  // by token
    bool m_engineBusy = false;  // a session is inside an engine call
};

}  // namespace halyard::syncml
