/*
 * Stores in one SQLite file what each device last saw of the item files, together with its
 * anchors, and reads it back for a session. Open prepares the folder, the file, the connection and
 * the tables in that order, so an object it hands out can be used at once. Load and Store then
 * work on the connection that the object owns, through short-lived prepared statements. Store
 * wraps its deletes and inserts in one transaction. Failures come back as a false or null result
 * with a text in `error`.
 */
#include "vdir/VdirState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace halyard::vdir {

namespace {

// Runs at each Open, hence IF NOT EXISTS. The key of `seen` leaves out the type, so a file name
// has one row per device and collection; storing it under a second type replaces the first row.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS seen ("
    " device TEXT NOT NULL, collection TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime INTEGER NOT NULL, inode INTEGER NOT NULL, hash TEXT NOT NULL,"
    " checked INTEGER NOT NULL, PRIMARY KEY (device, collection, name));"
    "CREATE TABLE IF NOT EXISTS anchors ("
    " device TEXT NOT NULL, db INTEGER NOT NULL, anchor TEXT NOT NULL,"
    " PRIMARY KEY (device, db));";

// A prepared statement, finalised on leaving.
class Statement {
public:
    // A failed prepare leaves m_s null and only sets m_rc, so callers check Ok() before they bind
    // or step. Finalising a null statement does nothing.
    Statement(sqlite3* db, const char* sql) {
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_s, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool Ok() const { return m_rc == SQLITE_OK; }
    sqlite3_stmt* operator*() const { return m_s; }
    // Parameters count from 1, columns in Column() from 0. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, so `v` may go away before the step.
    void Text(int i, const std::string& v) {
        sqlite3_bind_text(m_s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void Int(int i, int64_t v) { sqlite3_bind_int64(m_s, i, v); }
    // The text is copied because SQLite's pointer ends with the next step, reset or finalise. A
    // NULL column gives an empty string.
    std::string Column(int i) const {
        const unsigned char* t = sqlite3_column_text(m_s, i);
        return t ? reinterpret_cast<const char*>(t) : "";
    }

private:
    sqlite3_stmt* m_s = nullptr;
    int m_rc = SQLITE_OK;
};

}  // namespace

std::unique_ptr<VdirState> VdirState::Open(const std::string& path, std::string& error) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare name such as "state.sqlite" has an empty parent and needs no folder. A folder that
    // already exists keeps its mode, since the chmod below is reached only after creating one.
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            error = folder.string() + ": cannot be created: " + ec.message();
            return nullptr;
        }
        chmod(folder.c_str(), 0700);
    }
    // The file is made with mode 0600 before SQLite opens it.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    close(fd);
    sqlite3* db = nullptr;
    // No SQLITE_OPEN_CREATE is needed: the file exists by now, and SQLite takes an empty file as
    // an empty database. A failed open can still leave a handle, which has to be closed.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = path + ": cannot be opened: " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    // From here the object owns the handle, so the early return below closes it through the
    // destructor.
    std::unique_ptr<VdirState> state(new VdirState(path, db));
    // SQLite reads the file only when a statement needs it, so a file that is no database gets
    // past the open and fails here.
    if (!state->Exec("PRAGMA journal_mode=WAL;", error) || !state->Exec(kSchema, error)) {
        error = path + ": " + error + " (is it the state file of halyard-vdir?)";
        return nullptr;
    }
    return state;
}

VdirState::~VdirState() {
    sqlite3_close(m_db);
}

bool VdirState::Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Adds to the maps given without clearing them, and a failure midway leaves the rows read so far
// in them.
bool VdirState::Load(const std::string& device, SeenFiles& files,
                     std::map<int32_t, std::string>& anchors, SeenFiles& others,
                     std::string& error) {
    Statement rows(m_db,
                   "SELECT collection, name, type, size, mtime, inode, hash, checked FROM seen "
                   "WHERE device = ?");
    // Ascending order lets later rows overwrite earlier ones: if two other devices have the same
    // file with `checked` 100 and 200, the row with 200 stays in `others`.
    Statement elsewhere(m_db,
                        "SELECT collection, name, type, size, mtime, inode, hash, checked FROM "
                        "seen WHERE device <> ? ORDER BY checked");
    Statement marks(m_db, "SELECT db, anchor FROM anchors WHERE device = ?");
    if (!rows.Ok() || !marks.Ok() || !elsewhere.Ok()) {
        error = m_path + ": " + sqlite3_errmsg(m_db);
        return false;
    }
    int rc = SQLITE_DONE;
    // One loop can read both queries because they select the same columns in the same order and
    // take the device as their only parameter.
    for (auto [query, into] : {std::pair{&rows, &files}, std::pair{&elsewhere, &others}}) {
        Statement& q = *query;
        q.Text(1, device);
        while ((rc = sqlite3_step(*q)) == SQLITE_ROW) {
            SeenFile f;
            f.type = sqlite3_column_int(*q, 2);
            f.etag = {sqlite3_column_int64(*q, 3), sqlite3_column_int64(*q, 4),
                      sqlite3_column_int64(*q, 5)};
            f.hash = q.Column(6);
            f.checkedNs = sqlite3_column_int64(*q, 7);
            (*into)[q.Column(0)][q.Column(1)] = f;
        }
        if (rc != SQLITE_DONE) {
            error = m_path + ": " + sqlite3_errmsg(m_db);
            return false;
        }
    }
    marks.Text(1, device);
    while ((rc = sqlite3_step(*marks)) == SQLITE_ROW) {
        anchors[sqlite3_column_int(*marks, 0)] = marks.Column(1);
    }
    if (rc != SQLITE_DONE) {
        error = m_path + ": " + sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

bool VdirState::Store(const std::string& device, const std::vector<TypeFiles>& types,
                      const std::map<int32_t, std::string>& anchors, std::string& error) {
    // IMMEDIATE takes the write lock at once, so a competing writer is waited for here, up to the
    // busy timeout, and not halfway through the changes.
    if (!Exec("BEGIN IMMEDIATE;", error)) {
        error = m_path + ": " + error;
        return false;
    }
    bool ok = true;
    {
        // The statements live in this inner block so that they are finalised before COMMIT or
        // ROLLBACK runs.
        Statement drop(m_db, "DELETE FROM seen WHERE device = ? AND collection = ? AND type = ?");
        Statement add(m_db,
                      "INSERT OR REPLACE INTO seen (device, collection, name, type, size, mtime, "
                      "inode, hash, checked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Statement mark(m_db,
                       "INSERT OR REPLACE INTO anchors (device, db, anchor) VALUES (?, ?, ?)");
        ok = drop.Ok() && add.Ok() && mark.Ok();
        for (const TypeFiles& t : types) {
            if (!ok) {
                break;
            }
            // A statement that has been stepped must be reset before it can be bound again. The
            // delete comes before the inserts, so a file no longer in t.files loses its row, and
            // an empty t.files clears the whole type.
            sqlite3_reset(*drop);
            drop.Text(1, device);
            drop.Text(2, t.collection);
            drop.Int(3, t.type);
            ok = sqlite3_step(*drop) == SQLITE_DONE;
            for (auto it = t.files.begin(); ok && it != t.files.end(); ++it) {
                const SeenFile& f = it->second;
                sqlite3_reset(*add);
                add.Text(1, device);
                add.Text(2, t.collection);
                add.Text(3, it->first);
                add.Int(4, f.type);
                add.Int(5, f.etag.size);
                add.Int(6, f.etag.mtimeNs);
                add.Int(7, f.etag.inode);
                add.Text(8, f.hash);
                add.Int(9, f.checkedNs);
                ok = sqlite3_step(*add) == SQLITE_DONE;
            }
        }
        for (auto it = anchors.begin(); ok && it != anchors.end(); ++it) {
            sqlite3_reset(*mark);
            mark.Text(1, device);
            mark.Int(2, it->first);
            mark.Text(3, it->second);
            ok = sqlite3_step(*mark) == SQLITE_DONE;
        }
        // The message is fetched before the ROLLBACK, which would replace the connection's last
        // error.
        if (!ok) {
            error = m_path + ": " + sqlite3_errmsg(m_db);
        }
    }
    std::string ignored;
    if (!ok) {
        Exec("ROLLBACK;", ignored);
        return false;
    }
    if (!Exec("COMMIT;", error)) {
        error = m_path + ": " + error;
        // A COMMIT that fails can leave the transaction open, and the next BEGIN would then fail.
        // The rollback's own message goes to `ignored` so that the caller sees the first cause.
        Exec("ROLLBACK;", ignored);
        return false;
    }
    return true;
}

}  // namespace halyard::vdir
