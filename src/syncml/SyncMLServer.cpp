#include "syncml/SyncMLServer.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include <glib.h>

#include "connect/DeviceRole.h"
#include "connect/ItemStore.h"
#include "connect/SessionReport.h"
#include "connect/SyncDatabases.h"
#include "formats/ItemFormat.h"
#include "infra/Logger.h"
#include "syncml/DevInf.h"
#include "syncml/DeviceCapabilities.h"
#include "syncml/SmlAuth.h"
#include "syncml/SmlMessage.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XSerialization.h"

namespace halyard::syncml {

namespace {

constexpr char kCategory[] = "syncml.session";
constexpr char kWireCategory[] = "syncml.wire";
// Room left in every message for the header, its status and the closing elements.
constexpr size_t kEnvelope = 1200;
// Failed logins a session may have. At the third, Serve releases the session, and a further
// message for it is answered with "not found".
constexpr int kMaxAuthAttempts = 3;

std::string Bare(const std::string& uri) {
    // Calling rfind with position 0 is a prefix test. "./contacts" gives "contacts", and
    // "contacts" comes back unchanged, so both spellings of a URI compare equal.
    return uri.rfind("./", 0) == 0 ? uri.substr(2) : uri;
}

std::string UtcNow() {
    // Serves as the server's Next anchor for a database. It has a resolution of one second and
    // takes 16 characters, well within the buffer.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// A session token for the RespURI: letters and digits only, so that it needs no escaping.
std::string RandomToken() {
    std::string token;
    for (char c : NewNonce() + NewNonce()) {
        if (g_ascii_isalnum(c)) {
            token += c;
        }
    }
    return token;
}

bool IsDevInfUri(const std::string& uri) {
    const std::string b = Bare(uri);
    // The version in the URI is not compared with the version of the session.
    return b == "devinf11" || b == "devinf12" || b == "devinf10";
}

// A message at debug level under "syncml.wire", in XML, its credentials left out.
void LogMessage(const char* direction, const SmlElement& root) {
    // Asked first, because copying and encoding a whole message is expensive.
    if (!log::IsEnabled(kWireCategory, log::LEVEL_DEBUG)) {
        return;
    }
    // Masking works on a copy: the caller still needs the real tree, for the login check or for
    // the encoder.
    SmlElement copy = root;
    if (SmlElement* hdr = copy.Child("SyncHdr")) {
        if (SmlElement* cred = hdr->Child("Cred")) {
            if (SmlElement* data = cred->Child("Data")) {
                data->text = "(credentials)";
            }
        }
    }
    std::string xml, error;
    Encode(Encoding::Xml, copy, "1.2", &xml, &error);
    log::Debug(kWireCategory, "%s: %s", direction, xml);
}

// Whether a reassembled object has the size its first chunk declared. XML parsing turns every
// CR LF of unescaped text into LF, so the size with those line ends restored counts as well.
bool SizeMatches(const std::string& data, int64_t declared) {
    // "a\r\nb" is announced as 4 bytes but arrives from the parser as the 3 bytes "a\nb". It has
    // one bare line feed, and 3 + 1 matches the 4. An LF that still has its CR is not counted.
    int64_t bareLineFeeds = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) {
            ++bareLineFeeds;
        }
    }
    const int64_t size = static_cast<int64_t>(data.size());
    return size == declared || size + bareLineFeeds == declared;
}

// The text with every line end as CR LF, as vCard and iCalendar want it and as WBXML carries it
// (so that the size announced for a large object is the size that arrives).
std::string CrLfLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        // A CR takes a following LF with it, so "a\r\nb" does not grow a second line end.
        // "a\rb\nc" becomes "a\r\nb\r\nc".
        if (text[i] == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

// The length of `text` once escaped as XML character data.
size_t EscapedLength(const std::string& text) {
    // The costs must agree with AppendEscaped when it escapes CRs: &lt; and &gt; are 4 characters,
    // &amp; and &#13; are 5. "a<b&" counts 1 + 4 + 1 + 5 = 11.
    size_t n = 0;
    for (char c : text) {
        n += c == '<' || c == '>' ? 4 : c == '&' ? 5 : c == '\r' ? 5 : 1;
    }
    return n;
}

// The longest prefix of `text` from `offset` whose escaped form fits `budget`, ending on a UTF-8
// character boundary.
size_t ChunkLength(const std::string& text, size_t offset, size_t budget) {
    // `budget` is in escaped characters while the result is in bytes of `text`. The result can be
    // 0 when not even the first character fits, and FillSync then stops.
    size_t used = 0, end = offset;
    while (end < text.size()) {
        const char c = text[end];
        const size_t cost = c == '<' || c == '>' ? 4 : c == '&' ? 5 : c == '\r' ? 5 : 1;
        if (used + cost > budget) {
            break;
        }
        used += cost;
        ++end;
    }
    // Steps back while the next byte is a UTF-8 continuation byte (10xxxxxx). With "a" followed by
    // a two-byte character and a budget of 2, the loop above stops between the two bytes, and this
    // moves the cut back to just after the "a".
    while (end > offset && end < text.size() &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end - offset;
}

}  // namespace

// Calendar and tasks share the SyncML type 102, so in one session they share one SyncReq and one
// DoSync. Their object types tell them apart: DatabaseForType prefers the database that lists a
// type first, which sends XTODO to tasks when both are open and to calendar when tasks is not.
std::vector<DatabaseConfig> DefaultDatabases() {
    return {
        {"contacts",
         {"./contacts", "card", "./card", "contact", "addressbook", "./addressbook"},
         101,
         {XCARD},
         "text/vcard",
         "3.0"},
        {"calendar",
         {"./calendar", "cal", "./cal", "event", "events", "./events"},
         102,
         {XEVENT, XTODO},
         "text/calendar",
         "2.0"},
        {"tasks",
         {"./tasks", "task", "todo", "./todo", "tasklist"},
         102,
         {XTODO},
         "text/calendar",
         "2.0"},
        {"notes", {"./notes", "note", "./note", "memo", "memos"}, 103, {XNOTE}, "text/plain", ""},
    };
}

// One client database taking part in the session.
struct SessionDatabase {
    const DatabaseConfig* config = nullptr;
    std::string serverUri;  // as the client named it in its Alert
    std::string clientUri;  // the client's own, "./contacts"
    int clientAlert = 0;
    int serverAlert = 0;
    std::string clientLast, clientNext, serverLast, serverNext;
    bool slow = false;
    bool refused = false;
    bool syncReceived = false;
    // The phone did not take the end of the engine's last completed session of this database:
    // this session goes on from the engine's anchor and first delivers what it still lacks.
    bool resumed = false;
    // One-way from the client: what the engine sends stays pending for a later session.
    bool oneWayFromClient = false;
    // LUIDs of what the phone answered in the session that broke off (resumed sessions only),
    // and the engine's changes of them in this session, which a resuming phone does not take
    // again: they stay pending for the next session.
    std::set<std::string> takenBefore;
    std::map<std::string, PendingItem> carried;
    // What of the server's package went out whole in this session.
    std::vector<PendingItem> sentPackage;
    MimeType outgoing;  // the content type we send
    // A large object arriving in chunks.
    struct Chunked {
        std::string cmd, luid, mime, data;
        // Stays -1 when the first chunk gave no Size; the size check at the end is then left out.
        int64_t declared = -1;
    };
    // At most one object per database can be in pieces. It may span several messages, so it lives
    // here and not in the handler.
    std::optional<Chunked> chunk;
};

// One item of the server's Sync package.
struct OutItem {
    std::string cmd;  // Add, Replace, Delete
    std::string luid;  // for an Add the server's own LUID, which the phone's Map names
    std::string mime;
    std::string data;
    size_t sent = 0;  // bytes of data already sent in earlier chunks
    int32_t objectType = 0;
    Blob blob;  // the engine's item (empty for a Delete)
    bool pending = false;  // kept in the device store as pending
};

// The report of the device role's steps: at debug level under "syncml.session", its errors as
// warnings.
class RoleReport final : public connect::SessionReport {
public:
    explicit RoleReport(std::string did) : m_did(std::move(did)) {}
    void Line(const std::string& text) override {
        if (text.rfind("error: ", 0) == 0) {
            log::Warning(kCategory, "%s: %s", m_did, text);
        } else {
            log::Debug(kCategory, "%s: %s", m_did, text);
        }
    }

private:
    std::string m_did;
};

// One SyncML session. It plays the device through the connect library's device role, step by
// step as the phone's messages arrive, and is the role's item store: the phone's copy of its
// items (the device store), and the server's package, which the engine's calls to the device
// fill.
//
// Unlike a store that keeps nothing of a failed session, what the engine has taken is kept from
// its SyncDone on (the engine's anchors and mappings hold it then): the phone's changes, the
// engine's changes as the phone's copy, the resume point and the pending items. Discard drops
// only what came before SyncDone.
class SyncMLSession final : public connect::ItemStore,
                            public std::enable_shared_from_this<SyncMLSession> {
public:
    SyncMLSession(SyncMLServer* server, std::string token, const SmlHeader& header,
                  Encoding encoding)
        : m_server(server),
          m_token(std::move(token)),
          m_did(header.sourceUri),
          m_sessionId(header.sessionId),
          m_version(header.verDTD),
          m_encoding(encoding),
          m_lastActivity(std::chrono::steady_clock::now()),
          m_report(header.sourceUri) {}

    ~SyncMLSession() override { m_role.reset(); }

    const std::string& Did() const { return m_did; }
    const std::string& SessionId() const { return m_sessionId; }
    bool Done() const { return m_done; }
    bool Authenticated() const { return m_authenticated; }
    // Whether `digest` is that of the last message the session served (a client that did not
    // get the answer sends it again).
    bool Repeats(const std::string& digest) const {
        return !m_lastDigest.empty() && digest == m_lastDigest;
    }
    void SetLastDigest(std::string digest) { m_lastDigest = std::move(digest); }
    std::chrono::steady_clock::time_point LastActivity() const { return m_lastActivity; }

    // Serves one message of the session; the encoded answer.
    HttpResponse Serve(const SmlMessage& message, Encoding encoding);

    // Aborts the engine session (if any) and drops what the session collected.
    void Abort(const char* why) {
        if (m_done) {
            return;
        }
        log::Warning(kCategory, "Session %s of %s aborted: %s", m_sessionId, m_did, why);
        if (m_role && m_role->GetSessionId() != 0) {
            m_role->AbortSync(SML_STATUS_FAILED);
        }
        Release();
    }

    // --- ItemStore: the phone as the device role sees it ---
    Text GetName() const override {
        return FromUtf8(!m_devInfo.model.empty() ? m_devInfo.model : m_did);
    }
    std::vector<int32_t> GetTypes() const override;
    std::unique_ptr<CXObjectCapabilities> GetCapabilities(int32_t objectType) const override;
    bool BeginSession(const Text&) override { return true; }
    bool ListItems(const Text&, const std::vector<int32_t>& objectTypes,
                   std::vector<connect::ItemEntry>& items) override;
    std::unique_ptr<CXObject> ReadItem(const Text&, int32_t objectType, const Text& luid,
                                       connect::ItemVersion, connect::ItemState* state) override;
    bool ApplyAdd(const Text&, const Text& engineLuid, const CXObject& item, Text& luid,
                  bool& provisional) override;
    connect::ApplyResult ApplyUpdate(const Text&, const Text& luid, const CXObject& item) override;
    connect::ApplyResult ApplyRemove(const Text&, int32_t objectType, const Text& luid) override;
    bool ApplyRemoveAll(const Text&, int32_t objectType) override;
    Text GetAnchor(const Text&, int32_t database) const override;
    void SetAnchor(const Text&, int32_t database, const Text& anchor) override {
        m_anchorsSet[database] = ToUtf8(anchor);
    }
    bool Commit(const Text&, const std::vector<int32_t>&) override { return CommitSession(); }
    void Discard(const Text&) override {
        if (!m_engineRan) {
            m_changes = ChangeSet();
        }
    }
    // An item the phone cannot be given is refused alone (the engine gets 500 for it).
    bool FailsSessionOnItemFailure() const override { return false; }
    std::string LastError() const override { return m_storeError; }

private:
    // --- message handling ---
    bool Authenticate(const SmlMessage& message, std::vector<SmlElement>* out);
    void Dispatch(const SmlCommand& cmd, const std::string& msgRef);
    void OnAlert(const SmlCommand& cmd, const std::string& msgRef);
    void OnPut(const SmlCommand& cmd, const std::string& msgRef);
    void OnGet(const SmlCommand& cmd, const std::string& msgRef);
    void OnResults(const SmlCommand& cmd, const std::string& msgRef);
    void OnSync(const SmlCommand& cmd, const std::string& msgRef);
    void OnSyncItem(SessionDatabase& db, const SmlCommand& sync, const SmlCommand& cmd,
                    const SmlItem& item, const std::string& msgRef);
    void ApplyItem(SessionDatabase& db, const std::string& cmd, const std::string& luid,
                   const std::string& mime, const std::string& data, const std::string& cmdId,
                   const std::string& msgRef);
    void OnMap(const SmlCommand& cmd, const std::string& msgRef);
    // Pending items the phone's change in a resumed session meets; true when the change has
    // nothing left to tell the engine.
    bool MeetPending(SessionDatabase& db, const std::string& cmd, const std::string& luid,
                     const Text& uid, const StoredItem& phoneCopy);
    bool MapAdded(SessionDatabase& db, const std::string& serverId, const std::string& clientId,
                  const StoredItem* phoneCopy);
    void OnStatus(const SmlCommand& cmd);
    bool ReadDevInf(const SmlItem& item);
    // The device information kept from an earlier session, when this one has none yet.
    void LoadStoredDevInf();
    // The content type the server sends for `db`: the client's preference when the formats
    // know it, else the database's default.
    void ChooseOutgoing(SessionDatabase& db);
    bool OpenEngine();
    bool RunEngine();
    // What the phone now holds is kept, the anchors, and what is pending (the session's end).
    bool CommitSession();
    void Release();

    // The engine's add or change of an item for the phone: into the server's package.
    bool Outgoing(const char* cmd, const CXObject& engineItem, const std::string& engineLuid,
                  std::string* serverLuid);
    SessionDatabase* DatabaseFor(const std::string& serverUri);
    SessionDatabase* DatabaseForType(int32_t objectType);
    const SessionDatabase* DatabaseForType(int32_t objectType) const;
    const DatabaseConfig* ConfigFor(const std::string& uri) const;
    void QueueStatus(const std::string& msgRef, const std::string& cmdRef, const std::string& cmd,
                     const std::string& targetRef, const std::string& sourceRef, int code);
    // `endSession`: the client answered the server's whole package; this answer ends it.
    HttpResponse Compose(const SmlHeader& request, bool clientFinal, bool endSession);
    bool FillSync(SessionDatabase& db, size_t* budget, SmlElement* body);
    HttpResponse Encode(const SmlElement& root);

    // Not owned. The session reaches the configuration, the store and the engine through it, so it
    // must not outlive the server.
    SyncMLServer* m_server;
    std::string m_token;
    std::string m_did;
    std::string m_sessionId;
    std::string m_version;
    Encoding m_encoding;
    std::chrono::steady_clock::time_point m_lastActivity;

    int64_t m_lastMsgId = 0;
    int64_t m_serverMsgId = 0;
    int64_t m_cmdId = 0;
    HttpResponse m_lastAnswer;
    std::string m_lastDigest;
    bool m_authenticated = false;
    int m_authAttempts = 0;
    std::string m_nonce;      // the nonce the client's MD5 digest must use now
    std::string m_nextNonce;  // handed out for the next login
    std::string m_user, m_password;
    // 0 when the client named no limit; Compose then works with 4 MiB.
    int64_t m_clientMaxMsgSize = 0;
    // The client's current package is complete (it sent Final); it starts a new one after the
    // server's Final.
    bool m_clientPackageComplete = false;

    DevInfo m_devInfo;
    bool m_haveDevInfo = false;
    bool m_sendDevInfoResults = false;
    std::string m_devInfGetCmdId, m_devInfGetMsgRef;
    bool m_askedDevInf = false;
    // The message that carried the latest accepted Alert. A database refreshed from the server
    // counts as complete once a later message has arrived.
    int64_t m_alertMsgId = 0;
    // Set when the server's Final went out after the engine run. The next complete package of the
    // client then ends the session.
    bool m_serverPackageSent = false;

    std::deque<SessionDatabase> m_databases;  // stable addresses: the queues key on them
    RoleReport m_report;
    // The device's side of the engine session; created at the first Alert.
    std::unique_ptr<connect::DeviceRole> m_role;
    std::map<int32_t, std::string> m_anchorsSet;  // SyncML database -> anchor (SetAnchor)
    bool m_committed = false;
    std::string m_storeError;
    std::map<int32_t, std::pair<HRESULT, int32_t>> m_syncReqs;  // by SyncML type: (hr, status)
    bool m_engineRan = false;
    // No database of the session sends the server's changes to the phone (one-way from the
    // client): the answer to the client's package ends the session.
    bool m_nothingToSend = true;
    bool m_failed = false;
    bool m_done = false;

    std::vector<SmlElement> m_pendingStatus;
    std::vector<SmlElement> m_pendingCommands;  // Alerts, Results, Get
    std::map<SessionDatabase*, std::deque<OutItem>> m_outgoing;
    std::map<SessionDatabase*, bool> m_syncOpened;
    // The server's LUID of an added item (the phone's Map names it) -> the item as sent.
    std::map<std::string, StoredItem> m_addedByProvisional;
    // The engine's provisional LUID of each item it added, and the server's own LUID for it,
    // which replaces the provisional one at the engine once its SyncDone has run: the
    // provisional numbers start anew in every engine session, the server's LUIDs are unique.
    struct Provisional {
        int32_t objectType;
        std::string engineLuid;
        std::string serverLuid;
    };
    std::vector<Provisional> m_provisional;
    // The pending items of this session that went out whole: (command, LUID) -> database.
    std::map<std::pair<std::string, std::string>, std::string> m_sentPending;
    ChangeSet m_answered;
    std::string m_luidPrefix = RandomToken().substr(0, 10);
    int64_t m_luidCount = 0;
    ChangeSet m_changes;
};

// ---------------------------------------------------------------------------------------------
// Serving one message

HttpResponse SyncMLSession::Serve(const SmlMessage& message, Encoding encoding) {
    m_lastActivity = std::chrono::steady_clock::now();
    int64_t msgId = 0;
    ParseId(message.header.msgId, &msgId);
    if (msgId == m_lastMsgId && m_lastMsgId != 0) {
        // The client did not get our answer and sends its message again.
        return m_lastAnswer;
    }
    if (m_done) {
        return m_server->HeaderOnly(message.header, encoding, status::kNotFound);
    }
    if (msgId != m_lastMsgId + 1) {
        Abort("message out of order");
        SmlElement root("SyncML");
        root.children.push_back(
            MakeHeader(message.header, ++m_serverMsgId, m_server->m_config.serverUri, "",
                       m_server->m_config.maxMsgSize, m_server->m_config.maxObjSize));
        SmlElement& body = root.Add("SyncBody");
        body.children.push_back(MakeStatus(1, message.header.msgId, "0", "SyncHdr",
                                           message.header.targetUri, message.header.sourceUri,
                                           status::kBadRequest));
        body.Add("Final");
        return Encode(root);
    }
    m_lastMsgId = msgId;
    m_encoding = encoding;
    const bool packageWasOut = m_serverPackageSent;
    m_cmdId = 0;
    if (!message.header.meta.maxMsgSize.empty()) {
        ParseId(message.header.meta.maxMsgSize, &m_clientMaxMsgSize);
    }

    std::vector<SmlElement> headerStatus;
    if (!m_authenticated && !Authenticate(message, &headerStatus)) {
        SmlElement root("SyncML");
        root.children.push_back(
            MakeHeader(message.header, ++m_serverMsgId, m_server->m_config.serverUri, "",
                       m_server->m_config.maxMsgSize, m_server->m_config.maxObjSize));
        SmlElement& body = root.Add("SyncBody");
        for (SmlElement& s : headerStatus) {
            body.children.push_back(std::move(s));
        }
        body.Add("Final");
        if (++m_authAttempts >= kMaxAuthAttempts) {
            Release();
        }
        m_lastAnswer = Encode(root);
        return m_lastAnswer;
    }
    if (!headerStatus.empty()) {
        // Logged in now: an older session of the device ends before this one reaches the
        // engine. (Until then, a message that only names the device changes nothing.)
        m_server->EndOtherSessions(this);
    }
    if (headerStatus.empty()) {
        QueueStatus(message.header.msgId, "0", "SyncHdr", message.header.targetUri,
                    message.header.sourceUri, status::kOk);
    } else {
        m_pendingStatus.insert(m_pendingStatus.begin(), headerStatus.begin(), headerStatus.end());
    }

    for (const SmlCommand& cmd : message.commands) {
        if (m_failed) {
            break;
        }
        Dispatch(cmd, message.header.msgId);
    }
    if (message.final) {
        m_clientPackageComplete = true;
    }
    if (message.final && !m_failed) {
        // A database refreshed from the server may send no Sync: the package after the
        // alerts completes it.
        const bool allSyncs =
            !m_databases.empty() &&
            std::all_of(m_databases.begin(), m_databases.end(), [&](const SessionDatabase& d) {
                return d.refused || d.syncReceived ||
                       (d.clientAlert == alert::kRefreshFromServer && msgId > m_alertMsgId);
            });
        if (!m_engineRan && allSyncs) {
            if (!RunEngine()) {
                m_failed = true;
            }
        }
    }
    if (m_failed) {
        Abort("the engine failed the session");
    }
    if (m_authenticated && !m_haveDevInfo && !m_askedDevInf && !m_failed) {
        m_askedDevInf = true;
        if (m_server->m_store->DevInf(m_did).empty()) {
            // Without the client's device information the server asks for it.
            SmlElement get = MakeCommand("Get", 0);
            get.Add("Meta").Add("Type", "application/vnd.syncml-devinf+xml");
            get.Add("Item").Add("Target").Add("LocURI",
                                              m_version == "1.1" ? "./devinf11" : "./devinf12");
            m_pendingCommands.push_back(std::move(get));
        }
    }
    if (!m_answered.answered.empty() && !m_done) {
        // What the phone answered is kept at once: a session that breaks off later resumes
        // without sending it again.
        if (!m_server->m_store->Commit(m_did, m_answered)) {
            log::Error(kCategory, "The device store could not keep the phone's answers for %s",
                       m_did);
        }
        m_answered = ChangeSet();
    }
    m_lastAnswer =
        Compose(message.header, m_clientPackageComplete,
                message.final && (packageWasOut || (m_engineRan && m_nothingToSend)));
    return m_lastAnswer;
}

bool SyncMLSession::Authenticate(const SmlMessage& message, std::vector<SmlElement>* out) {
    const SmlHeader& h = message.header;
    const ServerConfig& cfg = m_server->m_config;
    const AuthType challenge = cfg.acceptMd5 ? AuthType::Md5 : AuthType::Basic;
    Text name, user, password, nonce;
    // Stays a failure when the engine offers no device configuration; the login is then refused as
    // "no account".
    HRESULT hr = E_FAIL;
    if (IDeviceConfig* config = m_server->m_engine->DeviceConfig()) {
        hr = config->GetDeviceInfo(0, FromUtf8(m_did), &name, &user, &password, &nonce);
    }
    // The nonce comes from the previous answer of this session, else from the store, where an
    // earlier login left it, else from the device's account. The client's digest was computed over
    // the last nonce it was given.
    if (m_nonce.empty()) {
        m_nonce = m_server->m_store->Nonce(m_did);
        if (m_nonce.empty() && SUCCEEDED(hr)) {
            m_nonce = ToUtf8(nonce);
        }
    }
    bool ok = false;
    if (SUCCEEDED(hr) && h.hasCred) {
        // Credentials of any type other than MD5 are checked as Basic, and each type needs its own
        // switch in the configuration.
        const bool md5 = h.cred.type == AuthTypeName(AuthType::Md5);
        if ((md5 && cfg.acceptMd5) || (!md5 && cfg.acceptBasic)) {
            ok = CheckCredentials(h.cred, md5 ? AuthType::Md5 : AuthType::Basic, ToUtf8(user),
                                  ToUtf8(password), m_nonce);
        }
    }
    // Every answer to a login hands out a fresh nonce: the next digest must use it.
    m_nextNonce = NewNonce();
    m_server->m_store->SetNonce(m_did, m_nextNonce);
    const int code = ok ? status::kAuthenticationAccepted
                        : (h.hasCred ? status::kInvalidCredentials : status::kMissingCredentials);
    SmlElement s = MakeStatus(++m_cmdId, h.msgId, "0", "SyncHdr", h.targetUri, h.sourceUri, code);
    // An accepted MD5 login carries a challenge as well, since that is how the client learns the
    // nonce for its next login. With Basic the challenge is sent on refusal alone.
    if (!ok || challenge == AuthType::Md5) {
        SmlElement chal("Chal");
        SmlElement& meta = chal.Add("Meta");
        meta.Add("Type", AuthTypeName(challenge));
        meta.Add("Format", "b64");
        if (challenge == AuthType::Md5) {
            meta.Add("NextNonce", Base64Encode(m_nextNonce));
        }
        // Chal goes before Data.
        s.children.insert(s.children.end() - 1, std::move(chal));
    }
    out->push_back(std::move(s));
    // A second attempt in this session must be checked against the nonce that this answer hands
    // out, not against the old one.
    m_nonce = m_nextNonce;
    if (!ok) {
        log::Warning(kCategory, "Login of %s refused (%s)", m_did,
                     !SUCCEEDED(hr) ? "no account"
                     : h.hasCred    ? "wrong credentials"
                                    : "no credentials");
        return false;
    }
    m_authenticated = true;
    m_user = ToUtf8(user);
    log::Info(kCategory, "Session %s of %s: login accepted", m_sessionId, m_did);
    return true;
}

void SyncMLSession::QueueStatus(const std::string& msgRef, const std::string& cmdRef,
                                const std::string& cmd, const std::string& targetRef,
                                const std::string& sourceRef, int code) {
    // A status gets its CmdID here, in the order of handling. Alerts, Results and Get are queued
    // with 0 and numbered by Compose in the message that takes them.
    m_pendingStatus.push_back(
        MakeStatus(++m_cmdId, msgRef, cmdRef, cmd, targetRef, sourceRef, code));
}

void SyncMLSession::Dispatch(const SmlCommand& cmd, const std::string& msgRef) {
    if (cmd.name == "Alert") {
        OnAlert(cmd, msgRef);
    } else if (cmd.name == "Put") {
        OnPut(cmd, msgRef);
    } else if (cmd.name == "Get") {
        OnGet(cmd, msgRef);
    } else if (cmd.name == "Results") {
        OnResults(cmd, msgRef);
    } else if (cmd.name == "Sync") {
        OnSync(cmd, msgRef);
    } else if (cmd.name == "Map") {
        OnMap(cmd, msgRef);
    } else if (cmd.name == "Status") {
        OnStatus(cmd);
    } else {
        log::Warning(kCategory, "Command %s not supported", cmd.name);
        // An unknown command is answered and passed over; the rest of the message is still
        // handled.
        QueueStatus(msgRef, cmd.cmdId, cmd.name, "", "", status::kOptionalFeatureNotSupported);
    }
}

const DatabaseConfig* SyncMLSession::ConfigFor(const std::string& uri) const {
    // A URI may carry a filter ("contacts?..."): the database is named before it.
    const std::string name = Bare(uri.substr(0, uri.find('?')));
    // The configured name is compared as it stands and the aliases without their "./". The first
    // match in configuration order wins, so an alias listed twice belongs to the earlier database.
    for (const DatabaseConfig& d : m_server->m_config.databases) {
        if (d.name == name) {
            return &d;
        }
        for (const std::string& a : d.aliases) {
            if (Bare(a) == name) {
                return &d;
            }
        }
    }
    return nullptr;
}

SessionDatabase* SyncMLSession::DatabaseFor(const std::string& serverUri) {
    for (SessionDatabase& d : m_databases) {
        // The second test lets the client change its spelling: after an Alert for "./contacts", a
        // Sync for "card" finds the same database because both lead to the same configuration
        // entry.
        if (Bare(d.serverUri) == Bare(serverUri) ||
            (d.config && d.config == ConfigFor(serverUri))) {
            return &d;
        }
    }
    return nullptr;
}

const SessionDatabase* SyncMLSession::DatabaseForType(int32_t objectType) const {
    const SessionDatabase* fallback = nullptr;
    for (const SessionDatabase& d : m_databases) {
        if (d.refused || d.config == nullptr) {
            continue;
        }
        const auto& types = d.config->objectTypes;
        if (!types.empty() && types.front() == objectType) {
            return &d;  // the database whose main type it is
        }
        if (fallback == nullptr && std::count(types.begin(), types.end(), objectType)) {
            fallback = &d;
        }
    }
    return fallback;
}

SessionDatabase* SyncMLSession::DatabaseForType(int32_t objectType) {
    return const_cast<SessionDatabase*>(std::as_const(*this).DatabaseForType(objectType));
}

void SyncMLSession::OnAlert(const SmlCommand& cmd, const std::string& msgRef) {
    int64_t code = 0;
    ParseId(cmd.data, &code);
    if (code == alert::kNextMessage) {
        QueueStatus(msgRef, cmd.cmdId, "Alert", "", "", status::kOk);
        return;
    }
    if (code == alert::kSuspend) {
        QueueStatus(msgRef, cmd.cmdId, "Alert", "", "", status::kOk);
        Abort("the client suspended the session");
        return;
    }
    if (cmd.items.empty()) {
        QueueStatus(msgRef, cmd.cmdId, "Alert", "", "", status::kIncompleteCommand);
        return;
    }
    const SmlItem& item = cmd.items.front();
    const DatabaseConfig* config = ConfigFor(item.targetUri);
    if (config == nullptr) {
        QueueStatus(msgRef, cmd.cmdId, "Alert", item.targetUri, item.sourceUri, status::kNotFound);
        return;
    }
    // A client that resumes an interrupted session gets a whole session instead: the engine
    // applied nothing of an interrupted session, or (when its SyncDone ran) it demands a slow
    // sync through its anchors. The server's Alert tells the client which.
    if (code == alert::kResume) {
        code = alert::kTwoWay;
    }
    // Two-way, slow, one-way from either side and refresh from the server are what the engine
    // serves; one-way from the client as a fast session whose changes for the phone stay pending
    // here and go out in the phone's next session that takes changes. A refresh from the client
    // would need the engine to delete the PIM's items that the phone does not report; its slow
    // sync pairs and keeps both sides' items instead: it is refused.
    if (code != alert::kTwoWay && code != alert::kSlowSync && code != alert::kOneWayFromClient &&
        code != alert::kOneWayFromServer && code != alert::kRefreshFromServer) {
        QueueStatus(msgRef, cmd.cmdId, "Alert", item.targetUri, item.sourceUri,
                    status::kOptionalFeatureNotSupported);
        return;
    }
    if (DatabaseFor(item.targetUri) != nullptr || m_engineRan) {
        QueueStatus(msgRef, cmd.cmdId, "Alert", item.targetUri, item.sourceUri,
                    status::kCommandNotAllowed);
        return;
    }
    if (!m_role && !OpenEngine()) {
        m_failed = true;
        QueueStatus(msgRef, cmd.cmdId, "Alert", item.targetUri, item.sourceUri,
                    status::kServiceUnavailable);
        return;
    }
    m_alertMsgId = m_lastMsgId;
    m_databases.emplace_back();
    SessionDatabase& db = m_databases.back();
    db.config = config;
    db.serverUri = item.targetUri;
    db.clientUri = item.sourceUri;
    db.clientAlert = static_cast<int>(code);
    db.clientLast = item.meta.last;
    db.clientNext = item.meta.next;
    db.serverLast = m_server->m_store->ServerAnchor(m_did, config->name);
    db.serverNext = UtcNow();
    const bool slowWanted = code == alert::kSlowSync || code == alert::kRefreshFromServer;
    db.oneWayFromClient = code == alert::kOneWayFromClient;
    // The phone comes back with the Last anchor of the engine's last completed session: it did
    // not take that session's end (the connection dropped after the engine's SyncDone). The
    // engine stored the phone's Next anchor of that session and holds the phone's changes of it;
    // what the phone has not taken of the engine's changes is pending here. The session goes on
    // from the engine's anchor, as a fast sync, and delivers the pending items first.
    std::string engineLast = db.clientLast;
    std::optional<ResumePoint> point;
    if (!slowWanted && !db.clientLast.empty()) {
        point = m_server->m_store->Resume(m_did, config->name);
        if (point && point->clientLast == db.clientLast && !point->engineAnchor.empty() &&
            point->engineAnchor != db.clientLast) {
            engineLast = point->engineAnchor;
            db.resumed = true;
        } else if (point && point->engineAnchor == db.clientLast && !point->serverNext.empty()) {
            // The phone took the end of that session (also one whose last answer the server
            // never saw answered): it holds the server's Next anchor of it.
            db.serverLast = point->serverNext;
        }
    }

    int32_t engineStatus = SML_STATUS_OK;
    HRESULT hr = S_OK;
    auto done = m_syncReqs.find(config->smlType);
    if (done != m_syncReqs.end()) {
        hr = done->second.first;
        engineStatus = done->second.second;
    } else {
        connect::DatabaseRequest request;
        m_server->m_engineBusy = true;
        const bool opened = m_role->OpenDatabase(
            config->smlType, FromUtf8(engineLast), FromUtf8(db.clientNext),
            slowWanted ? Text(SML_SYNC_TYPE_SLOW) : Text(SML_SYNC_TYPE_FAST), &request);
        m_server->m_engineBusy = false;
        const Text syncType = request.syncType;
        engineStatus = request.status;
        hr = opened ? request.hr : (FAILED(request.hr) ? request.hr : E_FAIL);
        m_syncReqs[config->smlType] = {hr, engineStatus};
        log::Info(kCategory, "SyncReq %s (%d) for %s: hr 0x%08X, status %d, sync type %s",
                  config->name, config->smlType, m_did, static_cast<uint32_t>(hr), engineStatus,
                  syncType);
    }
    if (engineStatus == SML_STATUS_BUSY) {
        // The engine serves another device's session.
        db.refused = true;
        QueueStatus(msgRef, cmd.cmdId, "Alert", item.targetUri, item.sourceUri,
                    status::kServiceUnavailable);
        return;
    }
    if (FAILED(hr) || engineStatus == SML_STATUS_FAILED) {
        // The device does not synchronise this type (switched off, or the PIM refused it).
        db.refused = true;
        QueueStatus(msgRef, cmd.cmdId, "Alert", item.targetUri, item.sourceUri, status::kForbidden);
        return;
    }
    int statusCode = status::kOk;
    if (engineStatus == SML_STATUS_SLOW_SYNC_REQUIRED && !slowWanted) {
        statusCode = status::kRefreshRequired;
        db.slow = true;
        db.serverAlert = alert::kSlowSync;
    } else {
        db.slow = slowWanted || engineStatus == SML_STATUS_SLOW_SYNC_REQUIRED;
        db.serverAlert = static_cast<int>(code);
    }
    if (db.slow) {
        // A slow sync pairs what both sides hold by content: nothing pending is delivered.
        db.resumed = false;
        db.oneWayFromClient = false;
    }
    if (db.resumed) {
        // The server's anchors as the phone knows them: those of the session it did not end.
        db.serverLast = point->serverLast;
    }
    if (!db.slow) {
        // What the phone has still to take goes out first.
        std::deque<OutItem>& queue = m_outgoing[&db];
        for (PendingItem& p : m_server->m_store->Pending(m_did, config->name)) {
            // A resuming phone takes an item of the session that broke off only once: a change
            // or deletion it may have had then is sent now and in the next session again.
            if (db.resumed && p.cmd != "Add") {
                db.takenBefore.insert(p.luid);
                if (!p.taken) {
                    db.carried[p.luid] = p;
                }
            }
            if (p.taken) {
                continue;
            }
            if (p.cmd == "Add") {
                m_addedByProvisional[p.luid] = {p.objectType, p.luid, p.blob, p.text, p.mime};
            }
            queue.push_back(
                {p.cmd, p.luid, p.mime, p.text, 0, p.objectType, std::move(p.blob), true});
        }
    }
    if (db.resumed) {
        log::Info(kCategory,
                  "%s of %s goes on from the engine's anchor %s: the phone did not take the end "
                  "of the last session (its anchor is still %s); %d item(s) are still to deliver",
                  config->name, m_did, engineLast, db.clientLast,
                  static_cast<int>(m_outgoing[&db].size()));
    }
    if (code == alert::kRefreshFromServer) {
        // The client empties its database: nothing of its old copy is left.
        db.syncReceived = false;
    }
    ChooseOutgoing(db);
    QueueStatus(msgRef, cmd.cmdId, "Alert", item.targetUri, item.sourceUri, statusCode);
    SmlElement a = MakeCommand("Alert", 0);
    a.Add("Data", std::to_string(db.serverAlert));
    SmlElement& it = a.Add("Item");
    it.Add("Target").Add("LocURI", db.clientUri);
    it.Add("Source").Add("LocURI", db.serverUri);
    SmlElement& anchor = it.Add("Meta").Add("Anchor");
    anchor.AddIfSet("Last", db.serverLast);
    anchor.Add("Next", db.serverNext);
    m_pendingCommands.push_back(std::move(a));
}

bool SyncMLSession::OpenEngine() {
    std::shared_ptr<ISyncEngine> engine;
    const HRESULT hr = m_server->m_engine->CreateSyncEngine(&engine);
    if (FAILED(hr) || !engine) {
        log::Error(kCategory, "Cannot create a SyncEngine object: 0x%08X",
                   static_cast<uint32_t>(hr));
        return false;
    }
    LoadStoredDevInf();
    auto role = std::make_unique<connect::DeviceRole>(*this, m_report, FromUtf8(m_did));
    // A phone waits for the answer to its message: an engine busy with another device answers
    // 503 at once, and every database is answered on its own.
    role->SetBusyWait(std::chrono::milliseconds(0));
    role->SetRefusalKeepsSession(true);
    if (!role->Attach(std::move(engine))) {
        log::Error(kCategory, "Cannot advise the device sink");
        return false;
    }
    m_role = std::move(role);
    return true;
}

void SyncMLSession::LoadStoredDevInf() {
    // The device information of an earlier session, when the phone sent none in this one.
    if (m_haveDevInfo) {
        return;
    }
    const std::string stored = m_server->m_store->DevInf(m_did);
    SmlElement root;
    std::string error;
    if (!stored.empty() && Decode(Encoding::Xml, stored, &root, &error)) {
        if (const SmlElement* d = root.Child("DevInf")) {
            m_haveDevInfo = ParseDevInf(*d, &m_devInfo, &error);
        }
    }
}

bool SyncMLSession::ReadDevInf(const SmlItem& item) {
    const SmlElement* devInf = item.dataTree != nullptr ? item.dataTree->Child("DevInf") : nullptr;
    std::string error;
    DevInfo info;
    if (devInf == nullptr || !ParseDevInf(*devInf, &info, &error)) {
        return false;
    }
    m_devInfo = std::move(info);
    m_haveDevInfo = true;
    // Device information that comes after the Alerts (the answer to the server's Get) still
    // decides what the server's package is written in.
    if (!m_engineRan) {
        for (SessionDatabase& d : m_databases) {
            if (d.config != nullptr) {
                ChooseOutgoing(d);
            }
        }
    }
    std::string xml;
    SmlElement wrapper("SyncML");
    wrapper.children.push_back(*devInf);
    if (syncml::Encode(Encoding::Xml, wrapper, "1.2", &xml, &error)) {
        m_changes.devInf = xml;
    }
    return true;
}

void SyncMLSession::OnPut(const SmlCommand& cmd, const std::string& msgRef) {
    const SmlItem* item = cmd.items.empty() ? nullptr : &cmd.items.front();
    // Device information is the one thing a client can put here.
    if (item == nullptr || !IsDevInfUri(item->sourceUri)) {
        QueueStatus(msgRef, cmd.cmdId, "Put", "", item ? item->sourceUri : "",
                    status::kOptionalFeatureNotSupported);
        return;
    }
    QueueStatus(msgRef, cmd.cmdId, "Put", "", item->sourceUri,
                ReadDevInf(*item) ? status::kOk : status::kBadRequest);
}

void SyncMLSession::OnResults(const SmlCommand& cmd, const std::string& msgRef) {
    for (const SmlItem& item : cmd.items) {
        if (IsDevInfUri(item.sourceUri)) {
            ReadDevInf(item);
        }
    }
    QueueStatus(msgRef, cmd.cmdId, "Results", "", "", status::kOk);
}

void SyncMLSession::OnGet(const SmlCommand& cmd, const std::string& msgRef) {
    const SmlItem* item = cmd.items.empty() ? nullptr : &cmd.items.front();
    if (item == nullptr || !IsDevInfUri(item->targetUri)) {
        QueueStatus(msgRef, cmd.cmdId, "Get", item ? item->targetUri : "", "", status::kNotFound);
        return;
    }
    QueueStatus(msgRef, cmd.cmdId, "Get", item->targetUri, "", status::kOk);
    std::vector<ServerStore> stores;
    // Every configured database is reported, whether or not this session has opened it.
    for (const DatabaseConfig& d : m_server->m_config.databases) {
        ServerStore s{d.name, {d.defaultMime, d.defaultVersion}, {}};
        if (d.smlType == 101) {
            s.others = {{"text/x-vcard", "2.1"}, {"text/vcard", "3.0"}};
        } else if (d.smlType == 102) {
            s.others = {{"text/x-vcalendar", "1.0"}, {"text/calendar", "2.0"}};
        } else {
            s.others = {{"text/plain", "1.0"}};
        }
        stores.push_back(std::move(s));
    }
    const std::string uri = m_version == "1.1" ? "./devinf11" : "./devinf12";
    SmlElement results = MakeCommand("Results", 0);
    // Results must name the message and the command of the Get they answer; the CmdID is still 0
    // and is filled in by Compose.
    results.Add("MsgRef", msgRef);
    results.Add("CmdRef", cmd.cmdId);
    results.Add("Meta").Add("Type", "application/vnd.syncml-devinf+xml");
    SmlElement& it = results.Add("Item");
    it.Add("Source").Add("LocURI", uri);
    it.Add("Data").children.push_back(
        MakeServerDevInf(m_version, m_server->m_config.serverUri, stores));
    m_pendingCommands.push_back(std::move(results));
}

void SyncMLSession::OnSync(const SmlCommand& cmd, const std::string& msgRef) {
    SessionDatabase* db = DatabaseFor(cmd.targetUri);
    if (db == nullptr || db->refused) {
        QueueStatus(msgRef, cmd.cmdId, "Sync", cmd.targetUri, cmd.sourceUri,
                    db == nullptr ? status::kNotFound : status::kForbidden);
        return;
    }
    // The engine has already compared both sides, so changes arriving now would be missed.
    if (m_engineRan) {
        QueueStatus(msgRef, cmd.cmdId, "Sync", cmd.targetUri, cmd.sourceUri,
                    status::kCommandNotAllowed);
        return;
    }
    QueueStatus(msgRef, cmd.cmdId, "Sync", cmd.targetUri, cmd.sourceUri, status::kOk);
    // The client may spread its changes over several Sync commands and messages. That does no harm
    // here, because Serve looks at this mark when the package is complete.
    db->syncReceived = true;
    for (const SmlCommand& c : cmd.nested) {
        if (c.name != "Add" && c.name != "Replace" && c.name != "Delete") {
            QueueStatus(msgRef, c.cmdId, c.name, "", "", status::kOptionalFeatureNotSupported);
            continue;
        }
        if (c.items.empty()) {
            QueueStatus(msgRef, c.cmdId, c.name, "", "", status::kIncompleteCommand);
            continue;
        }
        // Each item is answered by its own status, though the items of one command share its
        // CmdID; the item's LUID tells the statuses apart.
        for (const SmlItem& item : c.items) {
            OnSyncItem(*db, cmd, c, item, msgRef);
            // The session is lost once the engine has failed, so the items that follow are neither
            // applied nor answered.
            if (m_failed) {
                return;
            }
        }
    }
}

void SyncMLSession::OnSyncItem(SessionDatabase& db, const SmlCommand& sync, const SmlCommand& cmd,
                               const SmlItem& item, const std::string& msgRef) {
    // The client names its own items in Source; Target stands in when Source is empty.
    const std::string luid = !item.sourceUri.empty() ? item.sourceUri : item.targetUri;
    // The most specific content type wins: the item's, then the command's, then that of the
    // enclosing Sync. It may still be empty, and ApplyItem then goes by the data.
    std::string mime = !item.meta.type.empty()  ? item.meta.type
                       : !cmd.meta.type.empty() ? cmd.meta.type
                                                : sync.meta.type;
    // The limit covers empty and overlong ids. The status repeats at most 256 characters of the
    // id.
    if (luid.empty() || luid.size() > 256) {
        QueueStatus(msgRef, cmd.cmdId, cmd.name, "", luid.substr(0, 256),
                    status::kIncompleteCommand);
        return;
    }
    std::string data = item.data;
    // Each chunk is decoded by itself, before it is joined to the others.
    if (item.meta.format == "b64" || cmd.meta.format == "b64") {
        std::string decoded;
        if (!Base64Decode(data, &decoded)) {
            QueueStatus(msgRef, cmd.cmdId, cmd.name, "", luid, status::kBadRequest);
            return;
        }
        data = decoded;
    }
    const int64_t maxObj = m_server->m_config.maxObjSize;
    if (db.chunk) {
        // The unfinished object is dropped and the client is told so by an Alert. The new item is
        // then handled normally, and may itself start a new chunked object.
        if (db.chunk->luid != luid || db.chunk->cmd != cmd.name) {
            // A new item while a chunked one was not finished.
            db.chunk.reset();
            SmlElement a = MakeCommand("Alert", 0);
            a.Add("Data", std::to_string(alert::kNoEndOfData));
            m_pendingCommands.push_back(std::move(a));
        }
    }
    // The last chunk carries no MoreData, so an open object is what marks it as a chunk.
    if (item.moreData || db.chunk) {
        if (!db.chunk) {
            int64_t declared = -1;
            const std::string& size = !item.meta.size.empty() ? item.meta.size : cmd.meta.size;
            if (!size.empty() && !ParseId(size, &declared)) {
                // A Size that cannot be read is treated as one byte over the limit, which leads to
                // the refusal below.
                declared = maxObj + 1;
            }
            if (declared > maxObj) {
                QueueStatus(msgRef, cmd.cmdId, cmd.name, "", luid, status::kRequestedSizeTooBig);
                return;
            }
            // The content type is kept from the first chunk and used for the whole object.
            db.chunk = SessionDatabase::Chunked{cmd.name, luid, mime, std::string(), declared};
        }
        // The declared size may be missing or too low, so the real length is checked with every
        // chunk. With a limit of 1000 and 900 bytes collected, a chunk of 101 drops the object.
        if (db.chunk->data.size() + data.size() > static_cast<size_t>(maxObj)) {
            db.chunk.reset();
            QueueStatus(msgRef, cmd.cmdId, cmd.name, "", luid, status::kRequestedSizeTooBig);
            return;
        }
        db.chunk->data += data;
        if (item.moreData) {
            QueueStatus(msgRef, cmd.cmdId, cmd.name, "", luid, status::kChunkedItemAccepted);
            return;
        }
        // Taken out before it is applied, so that the database is free for the next item whatever
        // becomes of this one.
        SessionDatabase::Chunked whole = std::move(*db.chunk);
        db.chunk.reset();
        if (whole.declared >= 0 && !SizeMatches(whole.data, whole.declared)) {
            QueueStatus(msgRef, cmd.cmdId, cmd.name, "", luid, status::kSizeMismatch);
            return;
        }
        ApplyItem(db, cmd.name, luid, whole.mime, whole.data, cmd.cmdId, msgRef);
        return;
    }
    ApplyItem(db, cmd.name, luid, mime, data, cmd.cmdId, msgRef);
}

void SyncMLSession::ApplyItem(SessionDatabase& db, const std::string& cmd, const std::string& luid,
                              const std::string& mimeIn, const std::string& data,
                              const std::string& cmdId, const std::string& msgRef) {
    const std::vector<int32_t>& types = db.config->objectTypes;
    std::unique_ptr<CXObject> item;
    std::string mime = mimeIn;
    if (cmd == "Delete") {
        int32_t type = m_server->m_store->TypeOf(m_did, types, luid);
        item = CreateXObject(type != 0 ? type : types.front());
    } else {
        std::optional<ItemFormat> format;
        if (!mime.empty()) {
            format = FormatFromMimeType(mime);
        } else {
            format = DetectFormat(data);
            mime = std::string(MimeTypeOf(*format));
        }
        if (!format) {
            QueueStatus(msgRef, cmdId, cmd, "", luid, status::kUnsupportedMediaType);
            return;
        }
        ReadResult read = ReadItems(data, *format);
        for (auto& candidate : read.items) {
            if (std::count(types.begin(), types.end(), candidate->GetType())) {
                item = std::move(candidate);
                break;
            }
        }
        if (!item) {
            log::Warning(kCategory, "Item %s of %s could not be read as %s", luid, m_did, mime);
            QueueStatus(msgRef, cmdId, cmd, "", luid, status::kUnsupportedMediaType);
            return;
        }
    }
    Text uid;
    item->GetUID(uid);
    item->SetUID(FromUtf8(luid));
    item->SetDeviceLuid(FromUtf8(luid));
    item->SetOrigin(XORIGIN_DEVICE);
    Blob blob;
    if (!DoSerialize(*item, blob)) {
        QueueStatus(msgRef, cmdId, cmd, "", luid, status::kCommandFailed);
        return;
    }
    const int okCode = cmd == "Add" ? status::kItemAdded : status::kOk;
    std::string engineCmd = cmd;
    if (cmd == "Add" && !db.slow && m_server->m_store->TypeOf(m_did, types, luid) != 0) {
        // An add of a LUID the phone already holds (as far as the engine knows) changes it.
        engineCmd = "Replace";
    }
    if (!m_outgoing[&db].empty() &&
        MeetPending(db, cmd, luid, uid, StoredItem{item->GetType(), luid, blob, data, mime})) {
        QueueStatus(msgRef, cmdId, cmd, "", luid, okCode);
        return;
    }
    if (db.resumed && cmd == "Add" && engineCmd == "Add" &&
        m_server->m_store->TypeOf(m_did, types, luid) != 0) {
        engineCmd = "Replace";  // mapped just now
    }
    const int32_t itemType = item->GetType();
    std::vector<connect::OutgoingChange> changes(1);
    // In a slow sync everything the phone holds is reported as an add.
    changes[0].kind = engineCmd == "Delete"                 ? connect::ChangeKind::REMOVE
                      : (engineCmd == "Add" || db.slow) ? connect::ChangeKind::ADD
                                                          : connect::ChangeKind::UPDATE;
    changes[0].item = std::move(item);
    changes[0].luid = FromUtf8(luid);
    m_server->m_engineBusy = true;
    m_role->SendChanges(changes);
    m_server->m_engineBusy = false;
    const HRESULT hr = FAILED(changes[0].hr) || m_role->HasFailed() ? E_FAIL : S_OK;
    if (FAILED(hr)) {
        log::Error(kCategory, "%s of %s failed in the engine: 0x%08X", cmd, luid,
                   static_cast<uint32_t>(hr));
        QueueStatus(msgRef, cmdId, cmd, "", luid, status::kCommandFailed);
        m_failed = true;
        return;
    }
    if (cmd == "Delete") {
        m_changes.Erase(itemType, luid);
        QueueStatus(msgRef, cmdId, cmd, "", luid, status::kOk);
        return;
    }
    m_changes.Put({itemType, luid, blob, data, mime});
    QueueStatus(msgRef, cmdId, cmd, "", luid, okCode);
}

bool SyncMLSession::MeetPending(SessionDatabase& db, const std::string& cmd,
                                const std::string& luid, const Text& uid,
                                const StoredItem& phoneCopy) {
    std::deque<OutItem>& queue = m_outgoing[&db];
    if (cmd == "Add") {
        // The phone reports an item it took from the last session as its own new one (it did
        // not take that session's end, so it reports what it applied then once more). It is
        // known by the server's LUID that the text carries as its UID, else by the text as
        // sent; the pair is mapped, and the phone's copy goes to the engine as a change of it,
        // so that what was changed on either side since then meets in the engine.
        const std::string uidText = ToUtf8(uid);
        auto it = std::find_if(queue.begin(), queue.end(), [&](const OutItem& o) {
            return o.cmd == "Add" && o.sent == 0 &&
                   ((!uidText.empty() && o.luid == uidText) || o.data == phoneCopy.text);
        });
        if (it == queue.end()) {
            return false;
        }
        const std::string serverId = it->luid;
        queue.erase(it);
        MapAdded(db, serverId, luid, &phoneCopy);
        log::Info(kCategory, "The phone's add %s is the item %s it took in the last session", luid,
                  serverId);
        return false;
    }
    // The phone's own change of an item supersedes what is pending for it: the engine takes
    // the change in this session (a deletion that both sides made is done already).
    bool pendingDelete = false;
    for (auto it = queue.begin(); it != queue.end();) {
        if (it->luid == luid && it->cmd != "Add" && it->sent == 0) {
            pendingDelete = pendingDelete || it->cmd == "Delete";
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    return cmd == "Delete" && pendingDelete;
}

bool SyncMLSession::MapAdded(SessionDatabase& db, const std::string& serverId,
                             const std::string& clientId, const StoredItem* phoneCopy) {
    auto added = m_addedByProvisional.find(serverId);
    if (added == m_addedByProvisional.end()) {
        return false;
    }
    int32_t engineStatus = SML_STATUS_OK;
    m_server->m_engineBusy = true;
    const bool ok = m_role->MapLUID(added->second.objectType, FromUtf8(serverId),
                                    FromUtf8(clientId), &engineStatus);
    m_server->m_engineBusy = false;
    if (!ok) {
        return false;
    }
    // The mapping is kept at once: the engine knows the item by the phone's LUID from now on,
    // and a later session must neither deliver it again nor lose the phone's copy.
    StoredItem stored = phoneCopy != nullptr ? *phoneCopy : std::move(added->second);
    stored.luid = clientId;
    m_addedByProvisional.erase(added);
    std::deque<OutItem>& queue = m_outgoing[&db];
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const OutItem& o) {
                                   return o.cmd == "Add" && o.luid == serverId && o.sent == 0;
                               }),
                queue.end());
    ChangeSet mapped;
    mapped.Erase(stored.objectType, serverId);
    mapped.Put(stored);
    mapped.takenAdds.emplace_back(db.config->name, serverId);
    if (!m_server->m_store->Commit(m_did, mapped)) {
        log::Error(kCategory, "The device store could not keep the mapping of %s for %s", serverId,
                   m_did);
    }
    m_changes.items.erase({stored.objectType, serverId});
    return true;
}

void SyncMLSession::OnMap(const SmlCommand& cmd, const std::string& msgRef) {
    SessionDatabase* db = DatabaseFor(cmd.targetUri);
    if (db == nullptr || !m_role) {
        QueueStatus(msgRef, cmd.cmdId, "Map", cmd.targetUri, cmd.sourceUri, status::kNotFound);
        return;
    }
    int code = status::kOk;
    for (const auto& [serverId, clientId] : cmd.mapItems) {
        if (clientId.empty() || clientId.size() > 256) {
            code = status::kNotFound;
            continue;
        }
        if (m_addedByProvisional.count(serverId) == 0) {
            // A Map the phone sends again (it did not see the answer to it) names an item the
            // server knows by the phone's LUID already.
            if (m_server->m_store->TypeOf(m_did, db->config->objectTypes, clientId) == 0) {
                code = status::kNotFound;
            }
            continue;
        }
        if (!MapAdded(*db, serverId, clientId, nullptr)) {
            code = status::kCommandFailed;
        }
    }
    QueueStatus(msgRef, cmd.cmdId, "Map", cmd.targetUri, cmd.sourceUri, code);
}

void SyncMLSession::OnStatus(const SmlCommand& cmd) {
    int64_t code = 0;
    ParseId(cmd.data, &code);
    if (cmd.cmd == "Alert" && code == status::kRefreshRequired && !m_engineRan) {
        // The phone refuses the server's anchors and goes over to a slow sync on its own: its
        // whole set would reach the engine as changes of a fast session. Nothing of the session
        // reaches the engine.
        log::Error(kCategory, "The client requires a slow sync of %s that the engine did not "
                              "agree: the session is given up",
                   cmd.sourceRefs.empty() ? std::string() : cmd.sourceRefs.front());
        m_failed = true;
        return;
    }
    if ((code < 300 || code == status::kAlreadyExists) &&
        (cmd.cmd == "Add" || cmd.cmd == "Replace" || cmd.cmd == "Delete")) {
        for (const std::string& ref : cmd.cmd == "Add" ? cmd.sourceRefs : cmd.targetRefs) {
            auto sent = m_sentPending.find({cmd.cmd, ref});
            if (sent != m_sentPending.end()) {
                m_answered.answered.emplace_back(sent->second, cmd.cmd, ref);
                m_sentPending.erase(sent);
            }
        }
    }
    if (code >= 300 && cmd.cmd != "SyncHdr") {
        log::Warning(kCategory, "The client answered %s %s with %d", cmd.cmd,
                     cmd.sourceRefs.empty()
                         ? (cmd.targetRefs.empty() ? std::string() : cmd.targetRefs.front())
                         : cmd.sourceRefs.front(),
                     static_cast<int>(code));
    }
}

// ---------------------------------------------------------------------------------------------
// The engine's part

bool SyncMLSession::RunEngine() {
    m_engineRan = true;
    std::set<int32_t> types;
    for (const SessionDatabase& d : m_databases) {
        if (!d.refused) {
            types.insert(d.config->smlType);
        }
    }
    if (types.empty()) {
        return true;
    }
    m_server->m_engineBusy = true;
    for (int32_t type : types) {
        int32_t status = SML_STATUS_OK;
        if (!m_role->DoSync(type, &status)) {
            log::Error(kCategory, "DoSync %d failed, status %d", type, status);
            m_server->m_engineBusy = false;
            return false;
        }
    }
    // The engine sends its changes to the device (this session's item store) meanwhile.
    const bool done = m_role->SyncDone();
    m_server->m_engineBusy = false;
    if (!done) {
        log::Error(kCategory, "SyncDone failed");
        return false;
    }
    ChangeSet taken = std::move(m_changes);
    m_changes = ChangeSet();
    for (SessionDatabase& d : m_databases) {
        if (d.refused) {
            continue;
        }
        if (d.slow) {
            // The phone reported everything it holds: its old copy is replaced.
            for (int32_t t : d.config->objectTypes) {
                taken.clearTypes.push_back(t);
            }
        }
        // The engine has taken the session: its anchor is the phone's Next anchor, and what it
        // sent is pending until the phone has taken it.
        taken.resumePoints[d.config->name] = {d.clientLast, d.clientNext, d.serverLast,
                                              d.serverNext};
        m_nothingToSend = m_nothingToSend && d.oneWayFromClient;
        std::vector<PendingItem>& pending = taken.pending[d.config->name];
        for (OutItem& o : m_outgoing[&d]) {
            pending.push_back({o.cmd, o.objectType, o.luid, o.mime, o.data, o.blob});
            o.pending = true;
        }
        if (d.oneWayFromClient) {
            m_outgoing[&d].clear();
        }
    }
    if (!m_server->m_store->Commit(m_did, taken)) {
        log::Error(kCategory, "The device store could not keep the session of %s: %s", m_did,
                   m_server->m_store->LastError());
        return false;
    }
    // The engine's provisional LUIDs become the server's own ones.
    m_server->m_engineBusy = true;
    for (const Provisional& p : m_provisional) {
        int32_t mapStatus = SML_STATUS_OK;
        if (!m_role->MapLUID(p.objectType, FromUtf8(p.engineLuid), FromUtf8(p.serverLuid),
                             &mapStatus)) {
            log::Error(kCategory, "MapLUID %s -> %s failed", p.engineLuid, p.serverLuid);
        }
    }
    m_server->m_engineBusy = false;
    m_provisional.clear();
    return true;
}

bool SyncMLSession::Outgoing(const char* cmd, const CXObject& engineItem,
                             const std::string& engineLuid, std::string* serverLuid) {
    const int32_t objectType = engineItem.GetType();
    Blob blob;
    std::unique_ptr<CXObject> item;
    SessionDatabase* db = DatabaseForType(objectType);
    if (db == nullptr) {
        m_storeError = "the phone synchronises no database of " + connect::TypeName(objectType);
        return false;
    }
    if (!DoSerialize(engineItem, blob) || !UndoSerialize(item, blob)) {
        m_storeError = "the item cannot be copied";
        return false;
    }
    const bool add = std::string(cmd) == "Add";
    std::string luid = engineLuid;
    if (add) {
        // The phone gets the item under the server's own LUID, which its text carries as UID.
        const std::string engineLuid = luid;
        luid = m_luidPrefix + "-" + std::to_string(++m_luidCount);
        m_provisional.push_back({objectType, engineLuid, luid});
        item->SetUID(FromUtf8(luid));
    }
    std::optional<ItemFormat> format = FormatFromMimeType(db->outgoing.type, db->outgoing.version);
    if (!format || !CanHold(*format, objectType)) {
        format = FormatFromMimeType(db->config->defaultMime, db->config->defaultVersion);
    }
    std::string text;
    try {
        std::optional<StoredItem> original;
        if (std::string(cmd) == "Replace") {
            original = m_server->m_store->Find(m_did, objectType, luid);
        }
        if (original && FormatFromMimeType(original->mime) == format) {
            text = MergeItem(original->text, *item);
        } else {
            text = WriteItem(*item, *format);
        }
    } catch (const std::exception& e) {
        log::Error(kCategory, "Item %s cannot be written for the phone: %s", luid, e.what());
        m_storeError = std::string("the item cannot be written for the phone: ") + e.what();
        if (add) {
            m_provisional.pop_back();
        }
        return false;
    }
    const std::string mime(MimeTypeOf(*format));
    text = CrLfLineEnds(text);
    StoredItem stored{objectType, luid, blob, text, mime};
    std::deque<OutItem>& queue = m_outgoing[db];
    auto queued = std::find_if(queue.begin(), queue.end(), [&](const OutItem& o) {
        return o.luid == luid && o.sent == 0 && o.cmd != "Delete";
    });
    if (!add && queued != queue.end()) {
        // A change of an item still pending from an earlier session: the phone gets it once,
        // with the new content (an add it has not taken stays an add).
        queued->data = text;
        queued->mime = mime;
        queued->blob = blob;
        if (queued->cmd == "Add") {
            m_addedByProvisional[luid] = stored;
        }
    } else {
        m_outgoing[db].push_back({cmd, luid, mime, text, 0, objectType, blob});
        if (add) {
            m_addedByProvisional[luid] = stored;
        }
    }
    if (!add && db->takenBefore.count(luid) != 0) {
        db->carried[luid] = {cmd, objectType, luid, mime, text, blob};
    }
    m_changes.Put(std::move(stored));
    if (serverLuid != nullptr) {
        *serverLuid = luid;
    }
    return true;
}

bool SyncMLSession::ApplyAdd(const Text&, const Text& engineLuid, const CXObject& item,
                             Text& luid, bool& provisional) {
    std::string serverLuid;
    if (!Outgoing("Add", item, ToUtf8(engineLuid), &serverLuid)) {
        return false;
    }
    // The phone names its own LUID in its Map; until then the item is the server's.
    luid = FromUtf8(serverLuid);
    provisional = true;
    return true;
}

connect::ApplyResult SyncMLSession::ApplyUpdate(const Text&, const Text& luid,
                                                const CXObject& item) {
    return Outgoing("Replace", item, ToUtf8(luid), nullptr) ? connect::ApplyResult::APPLIED
                                                            : connect::ApplyResult::FAILED;
}

connect::ApplyResult SyncMLSession::ApplyRemove(const Text&, int32_t objectType,
                                                const Text& luid) {
    SessionDatabase* db = DatabaseForType(objectType);
    if (db == nullptr) {
        m_storeError = "the phone synchronises no database of " + connect::TypeName(objectType);
        return connect::ApplyResult::FAILED;
    }
    const std::string id = ToUtf8(luid);
    std::deque<OutItem>& queue = m_outgoing[db];
    auto queued = std::find_if(queue.begin(), queue.end(),
                               [&](const OutItem& o) { return o.luid == id && o.sent == 0; });
    if (queued != queue.end() && queued->cmd == "Add") {
        // An item still pending from an earlier session that the phone never took: nothing to
        // delete there.
        queue.erase(queued);
        m_addedByProvisional.erase(id);
    } else if (queued != queue.end()) {
        queued->cmd = "Delete";
        queued->data.clear();
        queued->mime.clear();
        queued->blob.clear();
    } else {
        queue.push_back({"Delete", id, "", "", 0, objectType, Blob()});
    }
    if (db->takenBefore.count(id) != 0) {
        db->carried[id] = {"Delete", objectType, id, "", "", Blob()};
    }
    m_changes.Erase(objectType, id);
    return connect::ApplyResult::APPLIED;
}

bool SyncMLSession::ApplyRemoveAll(const Text& did, int32_t objectType) {
    // Every item of the type that the phone holds, as far as the server knows, is deleted.
    for (const auto& [type, luid] : m_server->m_store->Items(m_did, {objectType})) {
        if (ApplyRemove(did, type, FromUtf8(luid)) == connect::ApplyResult::FAILED) {
            return false;
        }
    }
    return true;
}

void SyncMLSession::ChooseOutgoing(SessionDatabase& db) {
    LoadStoredDevInf();
    db.outgoing = {db.config->defaultMime, db.config->defaultVersion};
    if (m_haveDevInfo) {
        if (const DataStoreInfo* store = m_devInfo.FindStore(db.clientUri)) {
            if (FormatFromMimeType(store->rxPref.type, store->rxPref.version)) {
                db.outgoing = store->rxPref;
            }
        }
    }
}

std::vector<int32_t> SyncMLSession::GetTypes() const {
    std::vector<int32_t> types;
    for (const DatabaseConfig& d : m_server->m_config.databases) {
        for (int32_t t : d.objectTypes) {
            if (std::count(types.begin(), types.end(), t) == 0) {
                types.push_back(t);
            }
        }
    }
    return types;
}

bool SyncMLSession::ListItems(const Text&, const std::vector<int32_t>& objectTypes,
                              std::vector<connect::ItemEntry>& items) {
    // The phone reports its own changes; as far as the server knows, what it holds is as the
    // engine last saw it.
    for (const auto& [type, luid] : m_server->m_store->Items(m_did, objectTypes)) {
        connect::ItemEntry entry;
        entry.objectType = type;
        entry.luid = FromUtf8(luid);
        items.push_back(std::move(entry));
    }
    return true;
}

std::unique_ptr<CXObject> SyncMLSession::ReadItem(const Text&, int32_t objectType,
                                                  const Text& luid, connect::ItemVersion,
                                                  connect::ItemState* state) {
    std::optional<StoredItem> stored = m_server->m_store->Find(m_did, objectType, ToUtf8(luid));
    std::unique_ptr<CXObject> item;
    if (!stored || !UndoSerialize(item, stored->blob)) {
        return nullptr;
    }
    if (state != nullptr) {
        *state = connect::ItemState::UNCHANGED;
    }
    return item;
}

Text SyncMLSession::GetAnchor(const Text&, int32_t database) const {
    for (const SessionDatabase& d : m_databases) {
        if (d.config != nullptr && d.config->smlType == database) {
            if (std::optional<ResumePoint> point =
                    m_server->m_store->Resume(m_did, d.config->name)) {
                return FromUtf8(point->engineAnchor);
            }
        }
    }
    return Text();
}

std::unique_ptr<CXObjectCapabilities> SyncMLSession::GetCapabilities(int32_t objectType) const {
    const CtCap* cap = nullptr;
    if (const SessionDatabase* db = DatabaseForType(objectType);
        db != nullptr && m_haveDevInfo) {
        if (const DataStoreInfo* store = m_devInfo.FindStore(db->clientUri)) {
            for (const CtCap& c : store->ctCaps) {
                if (c.contentType.type == db->outgoing.type) {
                    cap = &c;
                    break;
                }
            }
        }
    }
    auto caps = std::make_unique<CXObjectCapabilities>();
    BuildCapabilities(objectType, cap, caps.get());
    return caps;
}

bool SyncMLSession::CommitSession() {
    m_committed = true;
    for (const SessionDatabase& d : m_databases) {
        if (!d.refused) {
            m_changes.serverAnchors[d.config->name] = d.serverNext;
            const auto set = m_anchorsSet.find(d.config->smlType);
            if (set != m_anchorsSet.end()) {
                m_changes.resumePoints[d.config->name] = {d.clientLast, set->second,
                                                          d.serverLast, d.serverNext};
            }
            if (!d.oneWayFromClient) {
                // The phone has answered the whole package: nothing is pending any more but the
                // changes a resuming phone did not take.
                // The package stays on record as taken: a phone that did not take the end of
                // this session resumes it.
                std::vector<PendingItem>& left = m_changes.pending[d.config->name];
                left = d.sentPackage;
                for (const auto& [luid, item] : d.carried) {
                    left.push_back(item);
                    left.back().taken = false;
                }
            }
        }
    }
    if (!m_server->m_store->Commit(m_did, m_changes)) {
        m_storeError = "the device store could not be written: " + m_server->m_store->LastError();
        log::Error(kCategory, "The device store could not be written for %s", m_did);
        return false;
    }
    log::Info(kCategory, "Session %s of %s ended well", m_sessionId, m_did);
    return true;
}

void SyncMLSession::Release() {
    m_done = true;
    m_role.reset();
    m_outgoing.clear();
}

// ---------------------------------------------------------------------------------------------
// Composing the answer

bool SyncMLSession::FillSync(SessionDatabase& db, size_t* budget, SmlElement* body) {
    std::deque<OutItem>& queue = m_outgoing[&db];
    const bool largeObjects = m_version != "1.1" && m_devInfo.supportLargeObjs;
    SmlElement sync = MakeCommand("Sync", ++m_cmdId);
    sync.Add("Target").Add("LocURI", db.clientUri);
    sync.Add("Source").Add("LocURI", db.serverUri);
    if (!m_syncOpened[&db] && m_devInfo.supportNumberOfChanges) {
        sync.Add("NumberOfChanges", std::to_string(queue.size()));
    }
    size_t used = XmlLength(sync) + 16;
    if (used > *budget) {
        return false;
    }
    bool added = false;
    while (!queue.empty()) {
        OutItem& out = queue.front();
        SmlElement cmd = MakeCommand(out.cmd, m_cmdId + 1);
        if (!out.mime.empty()) {
            cmd.Add("Meta").Add("Type", out.mime);
        }
        SmlElement& item = cmd.Add("Item");
        if (out.cmd == "Add") {
            item.Add("Source").Add("LocURI", out.luid);
        } else {
            item.Add("Target").Add("LocURI", out.luid);
        }
        const size_t fixed = XmlLength(cmd) + 64;
        const size_t rest = EscapedLength(out.data.substr(out.sent));
        if (used + fixed + rest <= *budget || (!largeObjects && !added)) {
            if (!out.data.empty() || out.cmd != "Delete") {
                if (out.sent > 0) {
                    item.Add("Data", out.data.substr(out.sent));
                } else {
                    item.Add("Data", out.data);
                }
            }
            if (used + fixed + rest > *budget) {
                log::Warning(kCategory, "Item %s is larger than the client's message size",
                             out.luid);
            }
            ++m_cmdId;
            used += XmlLength(cmd);
            sync.children.push_back(std::move(cmd));
            if (out.pending) {
                m_sentPending[{out.cmd, out.luid}] = db.config->name;
            }
            db.sentPackage.push_back(
                {out.cmd, out.objectType, out.luid, out.mime, out.data, out.blob, true});
            queue.pop_front();
            added = true;
            continue;
        }
        if (!largeObjects || used + fixed + 256 > *budget) {
            break;
        }
        // A chunk of a large object: as much as fits, and MoreData.
        const size_t n = ChunkLength(out.data, out.sent, *budget - used - fixed - 32);
        if (n == 0) {
            break;
        }
        if (out.sent == 0) {
            SmlElement* meta = cmd.Child("Meta");
            if (meta == nullptr) {
                meta = &cmd.Add("Meta");
            }
            meta->Add("Size", std::to_string(out.data.size()));
            // Meta must come before Item.
            std::stable_partition(cmd.children.begin(), cmd.children.end(),
                                  [](const SmlElement& e) { return e.name != "Item"; });
        }
        SmlElement* it = cmd.Child("Item");
        it->Add("Data", out.data.substr(out.sent, n));
        it->Add("MoreData");
        out.sent += n;
        ++m_cmdId;
        used += XmlLength(cmd);
        sync.children.push_back(std::move(cmd));
        added = true;
        break;  // the rest goes in the next message
    }
    if (!added && m_syncOpened[&db]) {
        return false;
    }
    m_syncOpened[&db] = true;
    *budget -= std::min(*budget, used);
    body->children.push_back(std::move(sync));
    return queue.empty();
}

HttpResponse SyncMLSession::Compose(const SmlHeader& request, bool clientFinal, bool endSession) {
    const ServerConfig& cfg = m_server->m_config;
    SmlElement root("SyncML");
    const std::string respUri = m_done ? std::string() : m_server->m_baseUrl + "?s=" + m_token;
    root.children.push_back(MakeHeader(request, ++m_serverMsgId, cfg.serverUri, respUri,
                                       cfg.maxMsgSize, cfg.maxObjSize));
    SmlElement& body = root.Add("SyncBody");
    size_t limit = m_clientMaxMsgSize > 0 ? static_cast<size_t>(m_clientMaxMsgSize) : (4u << 20);
    size_t budget = limit > kEnvelope + XmlLength(root) ? limit - kEnvelope - XmlLength(root) : 256;

    // Statuses first: they answer what the client sent.
    size_t taken = 0;
    for (; taken < m_pendingStatus.size(); ++taken) {
        const size_t n = XmlLength(m_pendingStatus[taken]);
        if (n > budget && taken > 0) {
            break;
        }
        budget -= std::min(budget, n);
        body.children.push_back(std::move(m_pendingStatus[taken]));
    }
    m_pendingStatus.erase(m_pendingStatus.begin(), m_pendingStatus.begin() + taken);
    bool complete = m_pendingStatus.empty();

    taken = 0;
    for (; complete && taken < m_pendingCommands.size(); ++taken) {
        SmlElement& c = m_pendingCommands[taken];
        if (c.Child("CmdID") != nullptr) {
            c.Child("CmdID")->text = std::to_string(++m_cmdId);
        }
        const size_t n = XmlLength(c);
        if (n > budget && taken > 0) {
            break;
        }
        budget -= std::min(budget, n);
        body.children.push_back(std::move(c));
    }
    m_pendingCommands.erase(m_pendingCommands.begin(), m_pendingCommands.begin() + taken);
    complete = complete && m_pendingCommands.empty();

    if (complete && m_engineRan && !m_done) {
        for (SessionDatabase& db : m_databases) {
            if (db.refused || db.oneWayFromClient) {
                continue;
            }
            const bool hasQueue = !m_outgoing[&db].empty();
            if (!hasQueue && m_syncOpened[&db]) {
                continue;
            }
            if (!FillSync(db, &budget, &body)) {
                complete = false;
                break;
            }
        }
    }
    const bool serverPackageDone = complete;
    if (serverPackageDone && clientFinal) {
        body.Add("Final");
        m_clientPackageComplete = false;
    } else if (!clientFinal && complete) {
        // The client's package goes on: ask for its next message.
        SmlElement a = MakeCommand("Alert", ++m_cmdId);
        a.Add("Data", std::to_string(alert::kNextMessage));
        SmlElement& it = a.Add("Item");
        it.Add("Target").Add("LocURI", request.sourceUri);
        it.Add("Source").Add("LocURI", cfg.serverUri);
        body.children.push_back(std::move(a));
    }
    if (serverPackageDone && clientFinal && m_engineRan && !m_done) {
        if (endSession) {
            // The client has answered the server's package (and sent its Map): what the phone
            // now holds is committed and the engine session released.
            if (!m_addedByProvisional.empty()) {
                log::Warning(kCategory, "%d item(s) added to %s were not mapped by the client",
                             static_cast<int>(m_addedByProvisional.size()), m_did);
            }
            m_server->m_engineBusy = true;
            m_role->Finish();
            if (!m_committed) {
                // The role gave up on the session after the engine had taken it (an item it
                // could not apply): what the engine took is kept all the same.
                CommitSession();
            }
            // The engine session ends here.
            m_role->AbortSync(SML_STATUS_OK);
            m_server->m_engineBusy = false;
            Release();
        } else {
            m_serverPackageSent = true;
        }
    }
    return Encode(root);
}

HttpResponse SyncMLSession::Encode(const SmlElement& root) {
    LogMessage("out", root);
    HttpResponse r;
    std::string error;
    // The qualified name calls the free function of SmlTree, which this method hides.
    if (!syncml::Encode(m_encoding, root, m_version, &r.body, &error)) {
        log::Error(kCategory, "The answer could not be encoded: %s", error);
        // An answer that libwbxml2 refuses becomes an HTTP error without a body, so no partial
        // message goes out.
        r.httpStatus = 500;
        r.body.clear();
        return r;
    }
    r.contentType = ContentType(m_encoding);
    return r;
}

// ---------------------------------------------------------------------------------------------
// The server

SyncMLServer::SyncMLServer(ServerConfig config, IEngineAccess* engine, DeviceStore* store,
                           std::string baseUrl)
    : m_config(std::move(config)),
      m_engine(engine),
      m_store(store),
      m_baseUrl(std::move(baseUrl)) {}

SyncMLServer::~SyncMLServer() {
    // Sessions hold a plain pointer to the server. They are aborted here, while the engine and the
    // configuration can still be reached through it.
    for (auto& [token, session] : m_sessions) {
        session->Abort("the server ends");
    }
}

void SyncMLServer::Remove(const std::string& token) {
    m_sessions.erase(token);
}

HttpResponse SyncMLServer::HeaderOnly(const SmlHeader& header, Encoding encoding, int code) {
    // A complete answer with a status for the header and nothing more. It belongs to no session:
    // its message id is fixed at 1, it offers no RespURI, and no counter moves.
    SmlElement answer("SyncML");
    answer.children.push_back(
        MakeHeader(header, 1, m_config.serverUri, "", m_config.maxMsgSize, m_config.maxObjSize));
    SmlElement& body = answer.Add("SyncBody");
    body.children.push_back(
        MakeStatus(1, header.msgId, "0", "SyncHdr", header.targetUri, header.sourceUri, code));
    body.Add("Final");
    HttpResponse r;
    std::string error;
    if (!syncml::Encode(encoding, answer, header.verDTD, &r.body, &error)) {
        r.httpStatus = 500;
        r.body.clear();
        return r;
    }
    r.contentType = ContentType(encoding);
    return r;
}

void SyncMLServer::ExpireSessions() {
    // Erasing a session could destroy the one that is inside an engine call at this moment.
    if (m_engineBusy) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        SyncMLSession& s = *it->second;
        // A session that is over stays for 30 seconds after its last message, so that a client
        // which missed the last answer can repeat its message by token and get the stored one.
        if (s.Done() || now - s.LastActivity() > m_config.sessionTimeout) {
            if (!s.Done()) {
                s.Abort("no message within the session timeout");
            }
            if (now - s.LastActivity() > std::chrono::seconds(30) || !s.Done()) {
                it = m_sessions.erase(it);
                continue;
            }
        }
        ++it;
    }
}

HttpResponse SyncMLServer::Handle(const HttpRequest& request) {
    HttpResponse bad;
    bad.httpStatus = 400;
    Encoding encoding = Encoding::Xml;
    if (!EncodingFromContentType(request.contentType, &encoding)) {
        bad.httpStatus = 415;
        return bad;
    }
    SmlElement root;
    std::string error;
    DecodeLimits limits;
    limits.maxBytes = static_cast<size_t>(m_config.maxMsgSize);
    if (!Decode(encoding, request.body, &root, &error, limits)) {
        log::Warning(kCategory, "Message refused: %s", error);
        return bad;
    }
    LogMessage("in", root);
    SmlMessage message;
    const ParseResult parsed = ParseMessage(root, &message);
    if (!parsed.ok) {
        log::Warning(kCategory, "Message refused: %s", parsed.error);
        if (parsed.headerStatus == status::kBadRequest || message.header.sessionId.empty() ||
            message.header.sourceUri.empty()) {
            return bad;
        }
        // A header the server can answer: its status, and nothing else happens.
        SmlHeader h = message.header;
        h.verDTD = "1.2";
        return HeaderOnly(h, encoding, parsed.headerStatus);
    }
    ExpireSessions();
    // The session: by the token of our RespURI, else by the client's device and session ids.
    SyncMLSession* session = nullptr;
    std::string token = request.sessionToken;
    std::string digest;
    if (!token.empty()) {
        auto it = m_sessions.find(token);
        if (it != m_sessions.end() && it->second->Did() == message.header.sourceUri &&
            it->second->SessionId() == message.header.sessionId) {
            session = it->second.get();
        }
    } else {
        gchar* sum = g_compute_checksum_for_data(
            G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(request.body.data()),
            request.body.size());
        digest = sum;
        g_free(sum);
        for (auto& [t, s] : m_sessions) {
            if (s->Did() == message.header.sourceUri &&
                s->SessionId() == message.header.sessionId && !s->Done()) {
                // A session that has logged in is reached through the RespURI it handed out;
                // without it only a repeat of its last message (whose answer the client did
                // not get) is answered, so that a message naming the device and session
                // cannot change or end the session.
                if (s->Authenticated() && !s->Repeats(digest)) {
                    continue;
                }
                session = s.get();
                token = t;
                break;
            }
        }
    }
    auto answerHeaderOnly = [&](int code) { return HeaderOnly(message.header, encoding, code); };
    if (m_engineBusy) {
        return answerHeaderOnly(status::kServiceUnavailable);
    }
    if (session == nullptr) {
        if (message.header.msgId != "1") {
            // A message of a session that is not open here.
            return answerHeaderOnly(status::kNotFound);
        }
        // A new session of a device ends any older one of the same device once it has logged
        // in (EndOtherSessions).
        // At the limit, sessions that never logged in (or are over) make room, the oldest
        // first: a flood of logins cannot lock out a phone that has an account. Whether the
        // engine can take another device session is the engine's to say (503).
        while (m_sessions.size() >= m_config.maxSessions) {
            auto oldest = m_sessions.end();
            for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
                if ((!it->second->Authenticated() || it->second->Done()) &&
                    (oldest == m_sessions.end() ||
                     it->second->LastActivity() < oldest->second->LastActivity())) {
                    oldest = it;
                }
            }
            if (oldest == m_sessions.end()) {
                return answerHeaderOnly(status::kServiceUnavailable);
            }
            oldest->second->Abort("too many open sessions");
            m_sessions.erase(oldest);
        }
        token = RandomToken();
        auto created = std::make_shared<SyncMLSession>(this, token, message.header, encoding);
        m_sessions[token] = created;
        session = created.get();
    }
    HttpResponse response = session->Serve(message, encoding);
    if (!digest.empty()) {
        session->SetLastDigest(std::move(digest));
    }
    return response;
}

void SyncMLServer::EndOtherSessions(const SyncMLSession* session) {
    for (auto& [token, s] : m_sessions) {
        if (s.get() != session && s->Did() == session->Did() && !s->Done()) {
            s->Abort("the device started a new session");
        }
    }
}

}  // namespace halyard::syncml
