#include "syncml/DeviceStore.h"

#include <sys/stat.h>

namespace halyard::syncml {

namespace {

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool Ok() const { return stmt != nullptr; }
    void Bind(int i, const std::string& s) {
        sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt, i, v); }
    // An empty blob is bound as an empty value, not as NULL.
    void BindBlob(int i, const Blob& b) {
        static const uint8_t kNone = 0;
        sqlite3_bind_blob(stmt, i, b.empty() ? &kNone : b.data(), static_cast<int>(b.size()),
                          SQLITE_TRANSIENT);
    }
    std::string Column(int i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
                 : std::string();
    }
    Blob ColumnBlob(int i) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
        return p ? Blob(p, p + sqlite3_column_bytes(stmt, i)) : Blob();
    }
};

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS item (did TEXT NOT NULL, type INTEGER NOT NULL, luid TEXT NOT "
    "NULL, blob BLOB NOT NULL, text TEXT NOT NULL, mime TEXT NOT NULL, PRIMARY KEY (did, type, "
    "luid));"
    "CREATE TABLE IF NOT EXISTS device (did TEXT PRIMARY KEY, nonce TEXT NOT NULL DEFAULT '', "
    "devinf TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS anchor (did TEXT NOT NULL, db TEXT NOT NULL, anchor TEXT NOT "
    "NULL, PRIMARY KEY (did, db));"
    "CREATE TABLE IF NOT EXISTS resume (did TEXT NOT NULL, db TEXT NOT NULL, client_last TEXT "
    "NOT NULL, engine_anchor TEXT NOT NULL, server_last TEXT NOT NULL, PRIMARY KEY (did, db));"
    "CREATE TABLE IF NOT EXISTS pending (did TEXT NOT NULL, db TEXT NOT NULL, seq INTEGER NOT "
    "NULL, cmd TEXT NOT NULL, type INTEGER NOT NULL, luid TEXT NOT NULL, mime TEXT NOT NULL, "
    "text TEXT NOT NULL, blob BLOB NOT NULL, taken INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (did, "
    "db, seq));";

}  // namespace

std::unique_ptr<DeviceStore> DeviceStore::Open(const std::string& path, std::string* error) {
    sqlite3* db = nullptr;
    const mode_t old = umask(077);
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    umask(old);
    if (rc != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    std::unique_ptr<DeviceStore> store(new DeviceStore(db));
    if (!store->Exec("PRAGMA journal_mode=WAL;") || !store->Exec(kSchema)) {
        *error = "cannot set up " + path + ": " + sqlite3_errmsg(db);
        return nullptr;
    }
    // A resume table written before it kept the server's Next anchor gets the column (it fails
    // harmlessly where the column is there).
    store->Exec("ALTER TABLE resume ADD COLUMN server_next TEXT NOT NULL DEFAULT ''");
    return store;
}

// Statements are locals of the methods and thus finalised by now; sqlite3_close would refuse to
// close with one still open.
DeviceStore::~DeviceStore() {
    sqlite3_close(m_db);
}

bool DeviceStore::Exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// First column of the first row, or an empty string when there is no row or the query fails. An
// empty `b` is left unbound, which suits queries with one parameter; in a query with ?2 it stands
// as NULL and matches nothing.
std::string DeviceStore::Text1(const char* sql, const std::string& a, const std::string& b) {
    Statement s(m_db, sql);
    if (!s.Ok()) {
        return {};
    }
    s.Bind(1, a);
    if (!b.empty()) {
        s.Bind(2, b);
    }
    return sqlite3_step(s.stmt) == SQLITE_ROW ? s.Column(0) : std::string();
}

std::optional<StoredItem> DeviceStore::Find(const std::string& did, int32_t type,
                                            const std::string& luid) {
    Statement s(m_db,
                "SELECT blob, text, mime FROM item WHERE did = ?1 AND type = ?2 AND luid = ?3");
    if (!s.Ok()) {
        return std::nullopt;
    }
    s.Bind(1, did);
    s.Bind(2, static_cast<int64_t>(type));
    s.Bind(3, luid);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) {
        return std::nullopt;
    }
    StoredItem item;
    item.objectType = type;
    item.luid = luid;
    item.blob = s.ColumnBlob(0);
    item.text = s.Column(1);
    item.mime = s.Column(2);
    return item;
}

std::vector<std::pair<int32_t, std::string>> DeviceStore::Items(
    const std::string& did, const std::vector<int32_t>& types) {
    std::vector<std::pair<int32_t, std::string>> out;
    for (int32_t t : types) {
        Statement s(m_db, "SELECT luid FROM item WHERE did = ?1 AND type = ?2 ORDER BY luid");
        if (!s.Ok()) {
            continue;
        }
        s.Bind(1, did);
        s.Bind(2, static_cast<int64_t>(t));
        while (sqlite3_step(s.stmt) == SQLITE_ROW) {
            out.emplace_back(t, s.Column(0));
        }
    }
    return out;
}

// Tries the types in the order given and returns the first under which the device has this LUID,
// or 0 for none.
int32_t DeviceStore::TypeOf(const std::string& did, const std::vector<int32_t>& types,
                            const std::string& luid) {
    for (int32_t t : types) {
        Statement s(m_db, "SELECT 1 FROM item WHERE did = ?1 AND type = ?2 AND luid = ?3");
        s.Bind(1, did);
        s.Bind(2, static_cast<int64_t>(t));
        s.Bind(3, luid);
        if (s.Ok() && sqlite3_step(s.stmt) == SQLITE_ROW) {
            return t;
        }
    }
    return 0;
}

std::string DeviceStore::Nonce(const std::string& did) {
    return Text1("SELECT nonce FROM device WHERE did = ?1", did);
}

// Updates the nonce alone. INSERT OR REPLACE would rewrite the row and reset devinf to its
// default.
bool DeviceStore::SetNonce(const std::string& did, const std::string& nonce) {
    Statement s(m_db,
                "INSERT INTO device (did, nonce) VALUES (?1, ?2) ON CONFLICT(did) DO UPDATE SET "
                "nonce = excluded.nonce");
    if (!s.Ok()) {
        return false;
    }
    s.Bind(1, did);
    s.Bind(2, nonce);
    return sqlite3_step(s.stmt) == SQLITE_DONE;
}

std::string DeviceStore::DevInf(const std::string& did) {
    return Text1("SELECT devinf FROM device WHERE did = ?1", did);
}

std::string DeviceStore::ServerAnchor(const std::string& did, const std::string& database) {
    return Text1("SELECT anchor FROM anchor WHERE did = ?1 AND db = ?2", did, database);
}

std::optional<ResumePoint> DeviceStore::Resume(const std::string& did,
                                              const std::string& database) {
    Statement s(m_db, "SELECT client_last, engine_anchor, server_last, server_next FROM resume WHERE did = ?1 "
                "AND db = ?2");
    if (!s.Ok()) {
        return std::nullopt;
    }
    s.Bind(1, did);
    s.Bind(2, database);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) {
        return std::nullopt;
    }
    return ResumePoint{s.Column(0), s.Column(1), s.Column(2), s.Column(3)};
}

std::vector<PendingItem> DeviceStore::Pending(const std::string& did,
                                              const std::string& database) {
    std::vector<PendingItem> out;
    Statement s(m_db,
                "SELECT cmd, type, luid, mime, text, blob, taken FROM pending WHERE did = ?1 AND db = ?2 "
                "ORDER BY seq");
    if (!s.Ok()) {
        return out;
    }
    s.Bind(1, did);
    s.Bind(2, database);
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
        PendingItem p;
        p.cmd = s.Column(0);
        p.objectType = sqlite3_column_int(s.stmt, 1);
        p.luid = s.Column(2);
        p.mime = s.Column(3);
        p.text = s.Column(4);
        p.blob = s.ColumnBlob(5);
        p.taken = sqlite3_column_int(s.stmt, 6) != 0;
        out.push_back(std::move(p));
    }
    return out;
}

bool DeviceStore::Commit(const std::string& did, const ChangeSet& changes) {
    if (!Exec("BEGIN IMMEDIATE")) {
        m_error = sqlite3_errmsg(m_db);
        return false;
    }
    bool ok = true;
    for (int32_t type : changes.clearTypes) {
        Statement s(m_db, "DELETE FROM item WHERE did = ?1 AND type = ?2");
        s.Bind(1, did);
        s.Bind(2, static_cast<int64_t>(type));
        ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
    }
    for (const auto& [key, item] : changes.items) {
        if (item) {
            Statement s(m_db,
                        "INSERT OR REPLACE INTO item (did, type, luid, blob, text, mime) VALUES "
                        "(?1, ?2, ?3, ?4, ?5, ?6)");
            s.Bind(1, did);
            s.Bind(2, static_cast<int64_t>(key.first));
            s.Bind(3, key.second);
            s.BindBlob(4, item->blob);
            s.Bind(5, item->text);
            s.Bind(6, item->mime);
            ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
        } else {
            Statement s(m_db, "DELETE FROM item WHERE did = ?1 AND type = ?2 AND luid = ?3");
            s.Bind(1, did);
            s.Bind(2, static_cast<int64_t>(key.first));
            s.Bind(3, key.second);
            ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
        }
    }
    for (const auto& [database, anchor] : changes.serverAnchors) {
        Statement s(m_db, "INSERT OR REPLACE INTO anchor (did, db, anchor) VALUES (?1, ?2, ?3)");
        s.Bind(1, did);
        s.Bind(2, database);
        s.Bind(3, anchor);
        ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
    }
    for (const auto& [database, point] : changes.resumePoints) {
        Statement s(m_db,
                    "INSERT OR REPLACE INTO resume (did, db, client_last, engine_anchor, "
                    "server_last, server_next) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        s.Bind(1, did);
        s.Bind(2, database);
        s.Bind(3, point.clientLast);
        s.Bind(4, point.engineAnchor);
        s.Bind(5, point.serverLast);
        s.Bind(6, point.serverNext);
        ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
    }
    for (const auto& [database, list] : changes.pending) {
        {
            Statement s(m_db, "DELETE FROM pending WHERE did = ?1 AND db = ?2");
            s.Bind(1, did);
            s.Bind(2, database);
            ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
        }
        int64_t seq = 0;
        for (const PendingItem& p : list) {
            Statement s(m_db,
                        "INSERT INTO pending (did, db, seq, cmd, type, luid, mime, text, blob, "
                        "taken) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
            s.Bind(1, did);
            s.Bind(2, database);
            s.Bind(3, ++seq);
            s.Bind(4, p.cmd);
            s.Bind(5, static_cast<int64_t>(p.objectType));
            s.Bind(6, p.luid);
            s.Bind(7, p.mime);
            s.Bind(8, p.text);
            s.BindBlob(9, p.blob);
            s.Bind(10, static_cast<int64_t>(p.taken ? 1 : 0));
            ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
        }
    }
    for (const auto& [database, luid] : changes.takenAdds) {
        Statement s(m_db,
                    "DELETE FROM pending WHERE did = ?1 AND db = ?2 AND cmd = 'Add' AND luid = ?3");
        s.Bind(1, did);
        s.Bind(2, database);
        s.Bind(3, luid);
        ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
    }
    for (const auto& [database, cmd, luid] : changes.answered) {
        Statement s(m_db,
                    "UPDATE pending SET taken = 1 WHERE did = ?1 AND db = ?2 AND cmd = ?3 AND "
                    "luid = ?4");
        s.Bind(1, did);
        s.Bind(2, database);
        s.Bind(3, cmd);
        s.Bind(4, luid);
        ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
    }
    if (changes.devInf) {
        Statement s(m_db,
                    "INSERT INTO device (did, devinf) VALUES (?1, ?2) ON CONFLICT(did) DO UPDATE "
                    "SET devinf = excluded.devinf");
        s.Bind(1, did);
        s.Bind(2, *changes.devInf);
        ok = ok && s.Ok() && sqlite3_step(s.stmt) == SQLITE_DONE;
    }
    if (!ok) {
        m_error = sqlite3_errmsg(m_db);
        Exec("ROLLBACK");
        return false;
    }
    if (!Exec("COMMIT")) {
        m_error = sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

}  // namespace halyard::syncml
