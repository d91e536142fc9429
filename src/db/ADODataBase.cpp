/*
 * Runs SQL on an SQLite file through a connection, nestable transactions and editable recordsets.
 * The connection owns the database handle and two caches of prepared statements, which recordsets
 * and transactions borrow for one call at a time. A recordset copies the whole result into memory
 * when it opens, then changes one row at a time in a pending copy that Update writes back by
 * rowid. Opening, statements and field access report failure as false with a recorded text, while
 * transaction control and cursor moves throw CADOError. SQLite's own mutex is switched off, so a
 * connection and its recordsets must not be used by two threads at once.
 */
#include "db/ADODataBase.h"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/ErrorText.h"

namespace halyard {

namespace {

// Applies when the connection's own timeout is zero or negative.
constexpr std::chrono::milliseconds kDefaultTimeout{15000};
// Statement texts are the program's own constants, so the cache stays small; the bound only
// guards against a caller that builds many distinct texts (lists of varying length).
constexpr size_t kMaxCachedStatements = 256;
// Alias of the row identity that PrepareQuery puts in front of a selection. CADORecordset::Open
// leaves it out of its column list, so callers cannot find it by name.
constexpr const char* kRowIdColumn = "__halyard_rowid";
constexpr const char* kSource = "SQLite";

std::mutex g_hookMutex;
CADOFaultHook g_faultHook;
// Lets calls without a hook skip the mutex. It is written after the hook itself, and release and
// acquire keep that order visible to other threads.
std::atomic<bool> g_hasFaultHook{false};

// The hook is tested again under the lock because it may have been removed since the flag was
// read. It runs with the mutex held, so it must not start a database operation or set another
// hook.
bool Injected(CADOOperation operation, std::string_view statement) {
    if (!g_hasFaultHook.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_hookMutex);
    return g_faultHook && g_faultHook(operation, statement);
}

constexpr const char* kInjected = "Injected failure";

// The code passes through uint32_t first, so that a negative HRESULT is not sign-extended where
// long has 64 bits: E_FAIL prints as 80004005.
std::string ErrorBlock(const char* title, HRESULT code, const std::string& description) {
    return Format(
        "%s Error\n\tCode = %08lx\n\tCode meaning = %s\n\tSource = %s\n\tDescription = %s\n", title,
        static_cast<unsigned long>(static_cast<uint32_t>(code)), ErrorText(code), kSource,
        description);
}

// The casts are needed because isspace is undefined for negative char values. A text of blanks
// alone gives an empty string.
std::string Trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return std::string(s.substr(b, e - b));
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
std::string QuoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// SQLite counts parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it copy the text, so the
// bindings do not depend on how long the parameters live.
void Bind(sqlite3_stmt* statement, const CADOParameters& parameters) {
    for (size_t i = 0; i < parameters.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        const CADOParameter& p = parameters[i];
        if (!p.IsText()) {
            sqlite3_bind_int(statement, index, p.Int());
        } else if (p.Utf8().empty()) {
            // Empty text and NULL are one value here, as in SetFieldValue. A condition such as
            // "name = ?" therefore matches no row for an empty text, since NULL equals nothing in
            // SQL.
            sqlite3_bind_null(statement, index);
        } else {
            sqlite3_bind_text(statement, index, p.Utf8().data(), static_cast<int>(p.Utf8().size()),
                              SQLITE_TRANSIENT);
        }
    }
}

// Resets a cached statement when it goes out of use, so that it holds no lock or binding.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) : m_statement(statement) {}
    // Both calls are needed: a reset ends the execution but keeps the bindings, and clearing the
    // bindings does not reset.
    ~StatementUse() {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* m_statement;
};

}  // namespace

// An empty hook turns injection off, because the flag is then stored as false.
void SetADOFaultHookForTests(CADOFaultHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_faultHook = std::move(hook);
    g_hasFaultHook.store(static_cast<bool>(g_faultHook), std::memory_order_release);
}

// --- CADODataBase ---

CADODataBase::CADODataBase() = default;

// A transaction still open at this point is rolled back by Close.
CADODataBase::~CADODataBase() {
    Close();
}

// Walks the "key=value" parts and returns the first Data Source, its key compared without case. In
// "Provider=X; Data Source = 'a;b.db'" the first part ends at its semicolon, the second key is
// trimmed, and the result is a;b.db. Empty when there is no such key.
std::string CADODataBase::DataSourceOf(const std::string& connectionString) {
    size_t i = 0;
    const size_t n = connectionString.size();
    while (i < n) {
        const size_t eq = connectionString.find('=', i);
        const size_t semi = connectionString.find(';', i);
        // A part without an equals sign is skipped. In "Foo;Data Source=a.db" the sign at 15 lies
        // behind the semicolon at 3, so reading goes on at 4.
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
            if (semi == std::string::npos) {
                break;
            }
            i = semi + 1;
            continue;
        }
        const std::string key = Trim(std::string_view(connectionString).substr(i, eq - i));
        size_t v = eq + 1;
        while (v < n && connectionString[v] == ' ') {
            ++v;
        }
        std::string value;
        size_t next;
        if (v < n && (connectionString[v] == '"' || connectionString[v] == '\'')) {
            const char quote = connectionString[v];
            const size_t close = connectionString.find(quote, v + 1);
            // Between quotes a semicolon belongs to the value. Without a closing quote the value
            // runs to the end of the string.
            value = connectionString.substr(
                v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
            next = close == std::string::npos ? n : connectionString.find(';', close);
        } else {
            next = connectionString.find(';', v);
            value = Trim(std::string_view(connectionString)
                             .substr(v, next == std::string::npos ? std::string::npos : next - v));
        }
        if (EqualsNoCaseAscii(key, "Data Source")) {
            return value;
        }
        if (next == std::string::npos) {
            break;
        }
        i = next + 1;
    }
    return {};
}

// An open connection is closed first, and an empty connection string reuses the previous one. The
// file must exist already, since the flags do not ask SQLite to create it.
bool CADODataBase::Open(const std::string& connectionString, const std::string& /*user*/,
                        const std::string& /*password*/) {
    if (IsOpen()) {
        Close();
    }
    if (!connectionString.empty()) {
        m_connectionString = connectionString;
    }
    if (Injected(CADOOperation::Open, m_connectionString)) {
        RecordError(E_FAIL, kInjected);
        return false;
    }
    const std::string path = DataSourceOf(m_connectionString);
    if (path.empty()) {
        RecordError(E_FAIL, "The connection string names no Data Source.");
        return false;
    }
    const int rc =
        sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. The message is read from it
        // before Close releases it; without a handle the text comes from the result code.
        RecordError(E_FAIL, m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
        Close();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    // A call that meets another connection's lock retries for up to this long before it fails as
    // busy.
    sqlite3_busy_timeout(
        m_db, static_cast<int>((m_timeout.count() > 0 ? m_timeout : kDefaultTimeout).count()));
    // Reading the journal mode makes the store read the file's header, so a file that is not a
    // database fails here. The mode is switched to WAL when the file does not use it yet.
    sqlite3_stmt* mode = nullptr;
    std::string journal;
    if (sqlite3_prepare_v2(m_db, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
        sqlite3_step(mode) == SQLITE_ROW) {
        // The text belongs to the statement and dies with sqlite3_finalize, so it is copied first.
        const unsigned char* text = sqlite3_column_text(mode, 0);
        journal = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(mode);
    // An empty mode means that the header could not be read. WAL is recorded in the file and needs
    // switching once, whereas the synchronous setting belongs to the connection and is made at
    // each open.
    if (journal.empty() ||
        (!EqualsNoCaseAscii(journal, "wal") &&
         sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) ||
        sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        RecordError(E_FAIL, sqlite3_errmsg(m_db));
        Close();
        return false;
    }
    return true;
}

bool CADODataBase::IsOpen() const {
    return m_db != nullptr;
}

// Statements go first, because sqlite3_close_v2 keeps the connection alive until its last
// statement is finalised. The rollback avoids the statement cache, which is empty by then. Closing
// twice does nothing.
void CADODataBase::Close() {
    if (!m_db) {
        return;
    }
    FinalizeAll();
    if (!sqlite3_get_autocommit(m_db)) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void CADODataBase::FinalizeAll() {
    for (auto& [text, statement] : m_statements) {
        sqlite3_finalize(statement);
    }
    m_statements.clear();
    for (auto& [text, query] : m_queries) {
        sqlite3_finalize(query.statement);
    }
    m_queries.clear();
}

// The cache keeps ownership of the result: callers reset it through StatementUse and must not
// finalise it. Null means that the text did not compile, and the reason is in sqlite3_errmsg.
sqlite3_stmt* CADODataBase::Prepare(const std::string& statement) {
    auto it = m_statements.find(statement);
    if (it != m_statements.end()) {
        return it->second;
    }
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(m_db, statement.c_str(), static_cast<int>(statement.size()),
                           SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return nullptr;
    }
    // A full cache is emptied as a whole before the new statement goes in, so the 257th distinct
    // text leaves one entry. Statements from earlier calls die here, so none may be held across
    // another Prepare.
    if (m_statements.size() >= kMaxCachedStatements) {
        for (auto& [text, cached] : m_statements) {
            sqlite3_finalize(cached);
        }
        m_statements.clear();
    }
    m_statements.emplace(statement, prepared);
    return prepared;
}

// Queries have their own cache because the same text may be compiled differently here. "SELECT
// name FROM item" becomes "SELECT rowid AS __halyard_rowid, name FROM item", stored under the
// original text. The pointer leads into the cache and lasts until that is emptied.
const CADODataBase::CachedStatement* CADODataBase::PrepareQuery(const std::string& statement) {
    auto it = m_queries.find(statement);
    if (it != m_queries.end()) {
        return &it->second;
    }
    CachedStatement query;
    // A selection from one table is prepared with the row identity as its first column, so that
    // its rows can be edited. A selection where that is ambiguous (a join) stays read-only.
    const std::string trimmed = Trim(statement);
    if (trimmed.size() > 7 && EqualsNoCaseAscii(trimmed.substr(0, 7), "SELECT ")) {
        const std::string withRowId =
            std::string("SELECT rowid AS ") + kRowIdColumn + ", " + trimmed.substr(7);
        // The table name check accepts the added column only if it comes straight from a table.
        // Text that does not compile with it, such as SELECT DISTINCT, drops to the plain form
        // below.
        if (sqlite3_prepare_v3(m_db, withRowId.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                               &query.statement, nullptr) == SQLITE_OK &&
            sqlite3_column_table_name(query.statement, 0) != nullptr) {
            query.withRowId = true;
        } else {
            sqlite3_finalize(query.statement);
            query.statement = nullptr;
        }
    }
    // Compiles the caller's own text when the rowid form was not usable, so an error message
    // describes what the caller wrote and not the extended statement.
    if (!query.withRowId &&
        sqlite3_prepare_v3(m_db, statement.c_str(), static_cast<int>(statement.size()),
                           SQLITE_PREPARE_PERSISTENT, &query.statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(query.statement);
        return nullptr;
    }
    if (m_queries.size() >= kMaxCachedStatements) {
        for (auto& [text, cached] : m_queries) {
            sqlite3_finalize(cached.statement);
        }
        m_queries.clear();
    }
    return &m_queries.emplace(statement, query).first->second;
}

// Replaces the previous error. Later successes here do not clear it, so it tells something only
// right after a failure.
void CADODataBase::RecordError(HRESULT code, const std::string& description) {
    m_lastError = code;
    m_lastErrorDescription = description;
    m_lastErrorString = "Connection String = " + m_connectionString + "\n" +
                        ErrorBlock("CADODataBase", code, description);
}

void CADODataBase::RecordStoreError() {
    RecordError(E_FAIL, sqlite3_errmsg(m_db));
}

// Never returns, and RunTransactionStatement relies on that when it has no statement to run. The
// message is copied first because the next SQLite call may overwrite it.
void CADODataBase::RaiseStoreError(int rc) {
    const std::string description = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    RecordError(E_FAIL, description);
    throw CADOError(E_FAIL, description);
}

// The count is set to 0 first, so a failed call does not show the rows of an earlier one.
bool CADODataBase::Execute(const std::string& statement, const CADOParameters& parameters) {
    m_recordsAffected = 0;
    if (!m_db) {
        RecordError(E_FAIL, "Operation is not allowed when the object is closed.");
        return false;
    }
    if (Injected(CADOOperation::Execute, statement)) {
        RecordError(E_FAIL, kInjected);
        return false;
    }
    sqlite3_stmt* prepared = Prepare(statement);
    if (!prepared) {
        RecordStoreError();
        return false;
    }
    StatementUse use(prepared);
    Bind(prepared, parameters);
    int rc;
    // Rows are stepped over and dropped; a statement that returns rows is complete only at
    // SQLITE_DONE.
    while ((rc = sqlite3_step(prepared)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        RecordStoreError();
        return false;
    }
    // SQLite reports the rows of the latest INSERT, UPDATE or DELETE on the connection, so the
    // number has meaning only after such a statement.
    m_recordsAffected = static_cast<int32_t>(sqlite3_changes64(m_db));
    return true;
}

// Throws on failure, so that a caller cannot go on as if a transaction had begun or been kept. An
// injected failure comes before SQLite sees the statement: an injected COMMIT leaves the
// transaction open for the rollback.
void CADODataBase::RunTransactionStatement(CADOOperation operation, const char* statement) {
    if (!m_db) {
        RecordError(E_FAIL, "Operation is not allowed when the object is closed.");
        throw CADOError(E_FAIL, m_lastErrorDescription);
    }
    if (Injected(operation, statement)) {
        RecordError(E_FAIL, kInjected);
        throw CADOError(E_FAIL, kInjected);
    }
    sqlite3_stmt* prepared = Prepare(statement);
    if (!prepared) {
        RaiseStoreError(sqlite3_errcode(m_db));
    }
    StatementUse use(prepared);
    const int rc = sqlite3_step(prepared);
    if (rc != SQLITE_DONE) {
        RaiseStoreError(rc);
    }
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// at the first write in the middle of the work. SQLite refuses a BEGIN inside a transaction;
// nesting goes through CADOTransaction.
void CADODataBase::BeginTrans() {
    RunTransactionStatement(CADOOperation::BeginTrans, "BEGIN IMMEDIATE");
}

void CADODataBase::CommitTrans() {
    RunTransactionStatement(CADOOperation::CommitTrans, "COMMIT");
}

// Having nothing to roll back is no error, because SQLite ends a transaction by itself after some
// failures, such as a full disk.
void CADODataBase::RollbackTrans() {
    if (!InTransaction()) {
        return;
    }
    RunTransactionStatement(CADOOperation::RollbackTrans, "ROLLBACK");
}

// Asks SQLite instead of keeping a flag, so the answer stays right after a rollback that SQLite
// made itself.
bool CADODataBase::InTransaction() const {
    return m_db && !sqlite3_get_autocommit(m_db);
}

// --- CADOTransaction ---

namespace {
// One name serves every depth, because SQLite applies RELEASE and ROLLBACK TO to the most recent
// savepoint of that name. Nested transactions must therefore end in reverse order.
constexpr const char* kSavepoint = "SAVEPOINT halyard_operation";
constexpr const char* kReleaseSavepoint = "RELEASE halyard_operation";
constexpr const char* kRollbackToSavepoint = "ROLLBACK TO halyard_operation";
}  // namespace

// Whether this is the outer transaction or a savepoint is settled once, here, and decides how it
// ends. If the start throws, the destructor does not run and nothing is rolled back.
CADOTransaction::CADOTransaction(CADODataBase& database)
    : m_database(database), m_nested(database.InTransaction()) {
    if (m_nested) {
        m_database.RunTransactionStatement(CADOOperation::BeginTrans, kSavepoint);
    } else {
        m_database.BeginTrans();
    }
}

// Leaving the scope without a successful Commit, by return or by exception, undoes the work.
CADOTransaction::~CADOTransaction() {
    if (!m_done) {
        Rollback();
    }
}

// Releasing a savepoint only hands its changes to the enclosing transaction, whose rollback still
// undoes them.
void CADOTransaction::Commit() {
    if (m_nested) {
        m_database.RunTransactionStatement(CADOOperation::CommitTrans, kReleaseSavepoint);
    } else {
        m_database.CommitTrans();
    }
    // Reached only on success, so after a failed commit the destructor still rolls back.
    m_done = true;
}

void CADOTransaction::Rollback() noexcept {
    // Set before the attempt, so the destructor does not repeat a rollback that failed.
    m_done = true;
    try {
        if (m_nested) {
            // Undoes the operation's statements and ends its savepoint; the enclosing
            // transaction goes on.
            if (m_database.InTransaction()) {
                m_database.RunTransactionStatement(CADOOperation::RollbackTrans,
                                                   kRollbackToSavepoint);
                // ROLLBACK TO leaves the savepoint itself in place. Without the release, an
                // enclosing operation using the same name would later end this one instead of its
                // own.
                m_database.RunTransactionStatement(CADOOperation::RollbackTrans, kReleaseSavepoint);
            }
        } else {
            m_database.RollbackTrans();
        }
    } catch (const CADOError&) {
        // The connection records the error; a transaction that cannot be rolled back is ended
        // by the store when the connection closes.
    }
}

// --- CADORecordset ---

CADORecordset::CADORecordset(CADODataBase* database) : m_database(database) {}

// A pending edit is dropped, not written; it needs an Update beforehand. The catch keeps an
// exception from leaving the destructor.
CADORecordset::~CADORecordset() {
    try {
        Close();
    } catch (const CADOError&) {
    }
}

// The text names the selection even when a later row write failed, and the connection's own last
// error stays as it was.
void CADORecordset::RecordError(HRESULT code, const std::string& description) {
    m_lastErrorString =
        "Query = " + m_query + "\n" + ErrorBlock("CADORecordset", code, description);
}

void CADORecordset::RequireOpen() const {
    if (!m_open) {
        throw CADOError(E_FAIL, "Operation is not allowed when the object is closed.");
    }
}

// The whole result is read before returning, so no statement or read lock stays behind and later
// changes to the table do not show. The connection must remain open until the last Update, which
// writes through it.
bool CADORecordset::Open(const std::string& statement, const CADOParameters& parameters) {
    Close();
    m_query = statement;
    if (!m_database || !m_database->IsOpen()) {
        RecordError(E_FAIL, "Operation is not allowed when the object is closed.");
        return false;
    }
    if (Injected(CADOOperation::Query, statement)) {
        RecordError(E_FAIL, kInjected);
        return false;
    }
    sqlite3* db = m_database->m_db;
    const CADODataBase::CachedStatement* query = m_database->PrepareQuery(statement);
    if (!query) {
        RecordError(E_FAIL, sqlite3_errmsg(db));
        return false;
    }
    sqlite3_stmt* prepared = query->statement;
    StatementUse use(prepared);
    Bind(prepared, parameters);

    // With the rowid in front, result column 1 becomes field 0.
    const int first = query->withRowId ? 1 : 0;
    const int count = sqlite3_column_count(prepared);
    std::string table;
    bool oneTable = query->withRowId;
    for (int i = first; i < count; ++i) {
        m_columns.emplace_back(sqlite3_column_name(prepared, i));
        // The origin is the column's real name in its table: "SELECT name AS n" is read as n but
        // written as name. An expression has no origin; its empty entry makes WritePending refuse
        // it. SQLite offers these calls only when built with column metadata.
        const char* origin = sqlite3_column_origin_name(prepared, i);
        const char* owner = sqlite3_column_table_name(prepared, i);
        m_origins.emplace_back(origin ? origin : "");
        if (!owner) {
            continue;
        }
        if (table.empty()) {
            table = owner;
        } else if (table != owner) {
            // Columns from a second table leave m_table empty, which makes the recordset
            // read-only.
            oneTable = false;
        }
    }
    if (oneTable) {
        // Column 0 is the rowid here, so this is the table that the later "WHERE rowid = ?"
        // addresses.
        const char* owner = sqlite3_column_table_name(prepared, 0);
        m_table = owner ? owner : table;
    }
    int rc;
    while ((rc = sqlite3_step(prepared)) == SQLITE_ROW) {
        Row row(m_columns.size());
        for (int i = first; i < count; ++i) {
            Value& v = row[static_cast<size_t>(i - first)];
            v.type = sqlite3_column_type(prepared, i);
            switch (v.type) {
                case SQLITE_INTEGER:
                    v.integer = sqlite3_column_int64(prepared, i);
                    break;
                case SQLITE_FLOAT:
                    v.real = sqlite3_column_double(prepared, i);
                    break;
                case SQLITE_TEXT:
                    v.text.assign(reinterpret_cast<const char*>(sqlite3_column_text(prepared, i)),
                                  static_cast<size_t>(sqlite3_column_bytes(prepared, i)));
                    break;
                // NULL and blobs keep just their type. A blob then reads as empty text, and as a
                // type mismatch when a number is asked for.
                default:
                    break;
            }
        }
        // Keeps m_rowIds parallel to m_rows. The 0 never reaches a statement, because without a
        // rowid m_table stays empty and writing is refused.
        m_rowIds.push_back(query->withRowId ? sqlite3_column_int64(prepared, 0) : 0);
        m_rows.push_back(std::move(row));
    }
    // A partial result is thrown away. It has to be cleared here because Close does nothing while
    // m_open is false, and the next Open would add to the leftovers.
    if (rc != SQLITE_DONE) {
        RecordError(E_FAIL, sqlite3_errmsg(db));
        m_columns.clear();
        m_origins.clear();
        m_rows.clear();
        m_rowIds.clear();
        m_table.clear();
        return false;
    }
    m_open = true;
    m_position = 0;
    return true;
}

// The end is one position past the last row, so an empty result is at its end from the start.
bool CADORecordset::IsEOF() const {
    RequireOpen();
    return m_position >= m_rows.size();
}

void CADORecordset::MoveFirst() {
    RequireOpen();
    m_position = 0;
}

// With two rows the position goes 0, 1, 2; the step to 2 reaches the end and a further one throws.
void CADORecordset::MoveNext() {
    RequireOpen();
    if (m_position >= m_rows.size()) {
        throw CADOError(E_FAIL,
                        "Either BOF or EOF is True, or the current record has been deleted.");
    }
    ++m_position;
}

// Also moves back to the first row. Call it before a reading loop, not inside, where it would
// start the loop over.
int32_t CADORecordset::GetRecordCount() {
    RequireOpen();
    m_position = 0;
    return static_cast<int32_t>(m_rows.size());
}

// When two columns share a name, the first one is found.
int CADORecordset::FindColumn(std::string_view column) const {
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (EqualsNoCaseAscii(m_columns[i], column)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// During an edit, reads come from the pending copy. Values just set can be read back before
// Update, and a new row can be read although it is not yet among the rows.
const CADORecordset::Row* CADORecordset::ReadableRow() const {
    if (m_editMode != EDIT_NONE) {
        return &m_pending;
    }
    if (m_position < m_rows.size()) {
        return &m_rows[m_position];
    }
    return nullptr;
}

int CADORecordset::ColumnIndex(std::string_view column) {
    if (!m_open) {
        RecordError(E_FAIL, "Operation is not allowed when the object is closed.");
        return -1;
    }
    const int index = FindColumn(column);
    if (index < 0) {
        RecordError(E_FAIL,
                    "Item cannot be found in the collection corresponding to the "
                    "requested name or ordinal: " +
                        std::string(column));
    }
    return index;
}

// The pointer leads into the current or the pending row, so it must be used before either changes.
const CADORecordset::Value* CADORecordset::Field(std::string_view column) {
    const int index = ColumnIndex(column);
    if (index < 0) {
        return nullptr;
    }
    const Row* row = ReadableRow();
    if (!row) {
        RecordError(E_FAIL, "Either BOF or EOF is True, or the current record has been deleted.");
        return nullptr;
    }
    return &(*row)[static_cast<size_t>(index)];
}

bool CADORecordset::GetFieldValue(std::string_view column, Text& value) {
    const Value* field = Field(column);
    if (!field) {
        return false;
    }
    const Value& v = *field;
    switch (v.type) {
        case SQLITE_INTEGER:
            value = ToText(v.integer);
            break;
        case SQLITE_FLOAT:
            // Twenty digits exceed the 17 a double needs to survive the trip through text, so 2.5
            // stays "2.5" but 0.1 reads as 0.10000000000000000555.
            value = FromUtf8(Format("%.20g", v.real));
            break;
        case SQLITE_TEXT:
            value = FromUtf8(v.text);
            break;
        default:
            value.clear();
            break;
    }
    return true;
}

// NULL and empty text count as 0. On failure the caller's value is left as it was.
bool CADORecordset::GetFieldValue(std::string_view column, int32_t& value) {
    const Value* field = Field(column);
    if (!field) {
        return false;
    }
    const Value& v = *field;
    int64_t number = 0;
    switch (v.type) {
        case SQLITE_NULL:
            value = 0;
            return true;
        case SQLITE_INTEGER:
            number = v.integer;
            break;
        case SQLITE_FLOAT:
            // The negated form also refuses NaN, for which every comparison is false. The check
            // precedes the cast because converting a double beyond the target's range is
            // undefined. Fractions are cut towards zero: 2.9 gives 2.
            if (!(v.real >= -2147483648.0 && v.real <= 2147483647.0)) {
                RecordError(E_FAIL, "Numeric value out of range.");
                return false;
            }
            number = static_cast<int64_t>(v.real);
            break;
        case SQLITE_TEXT: {
            if (v.text.empty()) {
                value = 0;
                return true;
            }
            // strtoll reports overflow through errno but does not clear it on success. The whole
            // text must be a number: " 42" gives 42, while "42 " and "4x" are refused.
            errno = 0;
            char* end = nullptr;
            const long long parsed = std::strtoll(v.text.c_str(), &end, 10);
            if (errno != 0 || end == v.text.c_str() || *end != '\0') {
                RecordError(E_FAIL, "Type mismatch: the value is not a number.");
                return false;
            }
            number = parsed;
            break;
        }
        default:
            RecordError(E_FAIL, "Type mismatch: the value is not a number.");
            return false;
    }
    // Integers and parsed text may need 64 bits: 2147483647 passes, 2147483648 does not.
    if (number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
        RecordError(E_FAIL, "Numeric value out of range.");
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

// Setting a field outside an edit starts one on the current row, so the change reaches the
// database only with Update. The end is checked here because Edit does not return whether it
// began.
bool CADORecordset::SetValue(std::string_view column, Value value) {
    const int index = ColumnIndex(column);
    if (index < 0) {
        return false;
    }
    if (m_editMode == EDIT_NONE) {
        if (m_position >= m_rows.size()) {
            RecordError(E_FAIL,
                        "Either BOF or EOF is True, or the current record has been deleted.");
            return false;
        }
        Edit();
    }
    m_pending[static_cast<size_t>(index)] = std::move(value);
    // Only marked fields go into the statement, which leaves the row's other columns untouched in
    // the database.
    m_dirty[static_cast<size_t>(index)] = true;
    return true;
}

// Empty text is passed on as the default Value, exactly what SetFieldEmpty stores.
bool CADORecordset::SetFieldValue(std::string_view column, const Text& value) {
    Value v;
    if (!value.empty()) {
        v.type = SQLITE_TEXT;
        v.text = ToUtf8(value);
    }
    return SetValue(column, std::move(v));
}

bool CADORecordset::SetFieldValue(std::string_view column, int32_t value) {
    Value v;
    v.type = SQLITE_INTEGER;
    v.integer = value;
    return SetValue(column, std::move(v));
}

bool CADORecordset::SetFieldEmpty(std::string_view column) {
    return SetValue(column, Value{});
}

// An edit in progress is written first; if that fails, its values are gone and no new row begins.
// Fields left unset stay out of the INSERT, so the table's defaults apply to them.
bool CADORecordset::AddNew() {
    if (!m_open) {
        RecordError(E_FAIL, "Operation is not allowed when the object is closed.");
        return false;
    }
    if (m_editMode != EDIT_NONE && !Update()) {
        return false;
    }
    m_pending.assign(m_columns.size(), Value{});
    m_dirty.assign(m_columns.size(), false);
    m_editMode = EDIT_ADD;
    return true;
}

// Works on a copy, so CancelUpdate merely has to drop it. A second call during an edit keeps the
// values set so far.
void CADORecordset::Edit() {
    if (!m_open || m_position >= m_rows.size()) {
        RecordError(E_FAIL, "Either BOF or EOF is True, or the current record has been deleted.");
        return;
    }
    if (m_editMode != EDIT_NONE) {
        return;
    }
    m_pending = m_rows[m_position];
    m_dirty.assign(m_columns.size(), false);
    m_editMode = EDIT_IN_PROGRESS;
}

// Builds one statement from the marked fields. With only name changed in table item it is: UPDATE
// "item" SET "name" = ? WHERE rowid = ?. The in-memory row follows only after the database
// accepted the write.
bool CADORecordset::WritePending() {
    if (m_table.empty()) {
        RecordError(E_FAIL, "The rows of this selection cannot be written.");
        return false;
    }
    std::string statement;
    std::vector<size_t> written;
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (m_dirty[i]) {
            if (m_origins[i].empty()) {
                RecordError(E_FAIL, "The field " + m_columns[i] + " cannot be written.");
                return false;
            }
            written.push_back(i);
        }
    }
    // An edit that set nothing succeeds without touching the database.
    if (m_editMode == EDIT_IN_PROGRESS && written.empty()) {
        return true;
    }
    if (m_editMode == EDIT_ADD) {
        statement = "INSERT INTO " + QuoteIdentifier(m_table);
        // SQL allows no empty column list, so a new row without set fields needs this form.
        if (written.empty()) {
            statement += " DEFAULT VALUES";
        } else {
            std::string names;
            std::string marks;
            for (size_t i : written) {
                names += (names.empty() ? "" : ", ") + QuoteIdentifier(m_origins[i]);
                marks += marks.empty() ? "?" : ", ?";
            }
            statement += " (" + names + ") VALUES (" + marks + ")";
        }
    } else {
        statement = "UPDATE " + QuoteIdentifier(m_table) + " SET ";
        for (size_t n = 0; n < written.size(); ++n) {
            statement += (n ? ", " : "") + QuoteIdentifier(m_origins[written[n]]) + " = ?";
        }
        statement += " WHERE rowid = ?";
    }
    if (Injected(CADOOperation::WriteRow, statement)) {
        RecordError(E_FAIL, kInjected);
        return false;
    }
    sqlite3* db = m_database->m_db;
    // The text depends only on the table and the set of written fields, so saving the same fields
    // row after row reuses one cached statement.
    sqlite3_stmt* prepared = m_database->Prepare(statement);
    if (!prepared) {
        RecordError(E_FAIL, sqlite3_errmsg(db));
        return false;
    }
    StatementUse use(prepared);
    int index = 1;
    for (size_t i : written) {
        const Value& v = m_pending[i];
        switch (v.type) {
            case SQLITE_INTEGER:
                sqlite3_bind_int64(prepared, index, v.integer);
                break;
            case SQLITE_FLOAT:
                sqlite3_bind_double(prepared, index, v.real);
                break;
            case SQLITE_TEXT:
                // SQLITE_STATIC makes no copy. The text lives in m_pending, which Update clears
                // only after this method has returned and StatementUse has dropped the bindings.
                sqlite3_bind_text(prepared, index, v.text.data(), static_cast<int>(v.text.size()),
                                  SQLITE_STATIC);
                break;
            default:
                sqlite3_bind_null(prepared, index);
                break;
        }
        ++index;
    }
    if (m_editMode == EDIT_IN_PROGRESS) {
        // The index now stands one past the fields: after two written fields the rowid is
        // parameter 3.
        sqlite3_bind_int64(prepared, index, m_rowIds[m_position]);
    }
    if (sqlite3_step(prepared) != SQLITE_DONE) {
        RecordError(E_FAIL, sqlite3_errmsg(db));
        return false;
    }
    if (m_editMode == EDIT_ADD) {
        // Must be read before the connection inserts anything else. The new row goes to the end of
        // the list and becomes the current one; it holds the values set here, not defaults filled
        // in by the table.
        m_rowIds.push_back(sqlite3_last_insert_rowid(db));
        m_rows.push_back(m_pending);
        m_position = m_rows.size() - 1;
    } else {
        m_rows[m_position] = m_pending;
    }
    return true;
}

// The edit ends whether or not the write succeeded, so after a failure the values have to be set
// again.
bool CADORecordset::Update() {
    if (m_editMode == EDIT_NONE) {
        return true;
    }
    const bool written = WritePending();
    m_editMode = EDIT_NONE;
    m_pending.clear();
    m_dirty.clear();
    return written;
}

void CADORecordset::CancelUpdate() {
    RequireOpen();
    m_editMode = EDIT_NONE;
    m_pending.clear();
    m_dirty.clear();
}

// CancelUpdate comes before m_open is cleared, because it throws on a closed recordset. The query
// text stays, so later errors can still name it.
void CADORecordset::Close() {
    if (!m_open) {
        return;
    }
    CancelUpdate();
    m_open = false;
    m_rows.clear();
    m_rowIds.clear();
    m_columns.clear();
    m_origins.clear();
    m_table.clear();
    m_position = 0;
}

}  // namespace halyard
