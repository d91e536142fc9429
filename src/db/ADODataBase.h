// The access layer under the mapping database: CADODataBase, one open connection with its
// transactions, and CADORecordset, the rows that one statement selects, with a cursor and typed
// field access. The store is an SQLite 3 file.
//
// Connection strings keep their "Key=Value;..." form; "Data Source=" names the database file,
// which must exist (the layer never creates it). A connection uses the WAL journal and a busy
// timeout (the connection timeout, 15 s by default), so a database that another process keeps
// locked fails the call after the timeout instead of hanging.
//
// Statements are prepared once per connection and kept for reuse. Every value a caller supplies
// is bound as a parameter (CADOParameter); statement texts are the program's own constants.
//
// Errors: the operations that return bool record the error (GetLastErrorString) and report
// false. Transaction calls, cursor movement, IsEOF, GetRecordCount, CancelUpdate and the
// recordset's Close raise CADOError.
//
// REQUIRES: a connection and its recordsets are used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/HResult.h"
#include "platform/Text.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halyard {

// The error that the raising operations throw: an HRESULT and the store's description.
class CADOError {
public:
    CADOError(HRESULT code, std::string message) : m_code(code), m_message(std::move(message)) {}
    HRESULT Code() const { return m_code; }
    const std::string& Message() const { return m_message; }

private:
    HRESULT m_code;
    std::string m_message;
};

// One value bound to a statement parameter: a 32-bit integer or a text. An empty text binds
// NULL, as the tables hold an empty text as NULL; compare with "IS ?" to match it.
class CADOParameter {
public:
    CADOParameter(int32_t value) : m_isText(false), m_int(value) {}  // NOLINT: implicit by design
    CADOParameter(const Text& value) : m_isText(true), m_text(ToUtf8(value)) {}  // NOLINT
    CADOParameter(const char16_t* value) : CADOParameter(Text(value)) {}         // NOLINT

    bool IsText() const { return m_isText; }
    int32_t Int() const { return m_int; }
    // UTF-8; empty means NULL.
    const std::string& Utf8() const { return m_text; }

private:
    bool m_isText;
    int32_t m_int = 0;
    std::string m_text;
};
using CADOParameters = std::vector<CADOParameter>;

// Test seam: a hook asked before every statement the layer runs. Returning true makes that call
// fail as if the store had refused it (error code E_FAIL, description "Injected failure").
enum class CADOOperation {
    Open,      // opening a connection
    Execute,   // CADODataBase::Execute
    Query,     // CADORecordset::Open
    WriteRow,  // CADORecordset::Update writing a pending row
    BeginTrans,
    CommitTrans,
    RollbackTrans,
};
using CADOFaultHook = std::function<bool(CADOOperation operation, std::string_view statement)>;
// Installs the hook for every connection of the process; an empty function removes it.
void SetADOFaultHookForTests(CADOFaultHook hook);

class CADODataBase {
public:
    CADODataBase();
    ~CADODataBase();
    CADODataBase(const CADODataBase&) = delete;
    CADODataBase& operator=(const CADODataBase&) = delete;

    // Closes an open connection first, keeps a non-empty connection string and opens the file
    // that its "Data Source=" names. User and password are not used by the store. On failure the
    // last error text starts with "Connection String = " and the connection string.
    bool Open(const std::string& connectionString = {}, const std::string& user = {},
              const std::string& password = {});
    bool IsOpen() const;
    // Closes when open; an open transaction is rolled back.
    void Close();

    // Runs a statement that returns no rows; GetRecordsAffected gives the number of rows it
    // changed.
    bool Execute(const std::string& statement, const CADOParameters& parameters = {});
    int32_t GetRecordsAffected() const { return m_recordsAffected; }

    // Raise CADOError on failure. BeginTrans takes the write lock at once, waiting up to the
    // connection timeout. RollbackTrans outside a transaction does nothing.
    void BeginTrans();
    void CommitTrans();
    void RollbackTrans();
    bool InTransaction() const;

    // Busy timeout for the store's lock; 0 restores the default (15 s). Takes effect at Open.
    void SetConnectionTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    const std::string& GetConnectionString() const { return m_connectionString; }
    HRESULT GetLastError() const { return m_lastError; }
    const std::string& GetLastErrorString() const { return m_lastErrorString; }
    const std::string& GetLastErrorDescription() const { return m_lastErrorDescription; }

    // The file a connection string names: the value of its "Data Source" key (keys compare
    // without case, a value may be quoted with " or '). Empty when there is none.
    static std::string DataSourceOf(const std::string& connectionString);

private:
    friend class CADORecordset;
    struct CachedStatement {
        sqlite3_stmt* statement = nullptr;
        bool withRowId = false;
    };

    // A reset, unbound statement from the cache, prepared on first use. Null on failure (the
    // store's message is in sqlite3_errmsg).
    sqlite3_stmt* Prepare(const std::string& statement);
    // The recordset form: the statement with the row identity selected first when the selection
    // reads one table, else as written.
    const CachedStatement* PrepareQuery(const std::string& statement);
    void FinalizeAll();
    // Records an error of the store (or an injected one) for this connection.
    void RecordError(HRESULT code, const std::string& description);
    void RecordStoreError();
    [[noreturn]] void RaiseStoreError(int rc);
    void RunTransactionStatement(CADOOperation operation, const char* statement);
    friend class CADOTransaction;

    sqlite3* m_db = nullptr;
    std::string m_connectionString;
    std::string m_lastErrorString;
    std::string m_lastErrorDescription;
    HRESULT m_lastError = S_OK;
    int32_t m_recordsAffected = 0;
    std::chrono::milliseconds m_timeout{0};
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
    std::unordered_map<std::string, CachedStatement> m_queries;
};

class CADORecordset {
public:
    enum EditMode : int32_t { EDIT_NONE = 0, EDIT_ADD = 1, EDIT_IN_PROGRESS = 2 };

    // REQUIRES: `database` outlives the recordset.
    explicit CADORecordset(CADODataBase* database);
    // Closes; errors are swallowed.
    ~CADORecordset();
    CADORecordset(const CADORecordset&) = delete;
    CADORecordset& operator=(const CADORecordset&) = delete;

    // Closes an open recordset first (cancelling a pending add or edit), keeps the statement
    // text and runs it with a static cursor: the rows are those of the moment of the Open, and
    // the cursor stands on the first of them. On failure the last error text starts with
    // "Query = " and the statement.
    bool Open(const std::string& statement, const CADOParameters& parameters = {});
    bool IsOpen() const { return m_open; }
    // Raise CADOError when the recordset is closed.
    bool IsEOF() const;
    void MoveFirst();
    void MoveNext();
    // The number of rows. The store does not report it, so the rows are counted: from the first
    // row to past the end, and the cursor is then left on the first row (past the end when there
    // are none).
    int32_t GetRecordCount();

    // The field as text: NULL gives "", an integer its decimal digits, a real up to 20
    // significant digits, a text itself, anything else "". During an add or edit the pending
    // value is read.
    bool GetFieldValue(std::string_view column, Text& value);
    // NULL or empty gives 0; a value outside the 32-bit range or not a number fails.
    bool GetFieldValue(std::string_view column, int32_t& value);
    // An empty text writes NULL. Outside an add or edit, starts an edit of the current row.
    bool SetFieldValue(std::string_view column, const Text& value);
    bool SetFieldValue(std::string_view column, int32_t value);
    bool SetFieldEmpty(std::string_view column);

    // Starts a new row (edit mode 1); a pending change is written first.
    bool AddNew();
    // Marks the current row as being edited (edit mode 2).
    void Edit();
    // Writes the pending row. Neither adding nor editing: true. On failure the error is recorded
    // and the pending change cancelled. Edit mode 0 afterwards. An added row becomes the current
    // row.
    bool Update();
    // Cancels a pending add or edit; edit mode 0.
    void CancelUpdate();
    // Cancels a pending add or edit, then closes.
    void Close();

    int32_t GetEditMode() const { return m_editMode; }
    const std::string& GetQuery() const { return m_query; }
    const std::string& GetLastErrorString() const { return m_lastErrorString; }

private:
    struct Value {
        int type = 5;  // SQLITE_NULL
        int64_t integer = 0;
        double real = 0;
        std::string text;
    };
    using Row = std::vector<Value>;

    int FindColumn(std::string_view column) const;
    // The column's index, or -1 with the error recorded (closed recordset, unknown column).
    int ColumnIndex(std::string_view column);
    // The field of the current (or pending) row, or null with the error recorded.
    const Value* Field(std::string_view column);
    const Row* ReadableRow() const;
    bool SetValue(std::string_view column, Value value);
    bool WritePending();
    void RecordError(HRESULT code, const std::string& description);
    void RequireOpen() const;

    CADODataBase* m_database;
    std::string m_lastErrorString;
    int32_t m_editMode = EDIT_NONE;
    std::string m_query;

    bool m_open = false;
    std::string m_table;                 // empty: the rows cannot be written
    std::vector<std::string> m_columns;  // names as selected
    std::vector<std::string> m_origins;  // the table's column behind each, empty if none
    std::vector<int64_t> m_rowIds;
    std::vector<Row> m_rows;
    size_t m_position = 0;
    Row m_pending;
    std::vector<bool> m_dirty;
};

// One transaction for a scope: begins on construction (raising CADOError like BeginTrans) and
// rolls back on destruction unless Commit succeeded.
// One all-or-nothing unit. Outside a transaction it is one (BEGIN IMMEDIATE ... COMMIT); inside
// one (a batch of operations, see CSyncDatabaseMgr::CBatch) it is a savepoint of it, so that it
// still commits or rolls back on its own without ending the enclosing transaction.
class CADOTransaction {
public:
    explicit CADOTransaction(CADODataBase& database);
    ~CADOTransaction();
    CADOTransaction(const CADOTransaction&) = delete;
    CADOTransaction& operator=(const CADOTransaction&) = delete;

    // Raises CADOError when the commit fails; the destructor then rolls back.
    void Commit();
    // Rolls back now; errors are swallowed.
    void Rollback() noexcept;

private:
    CADODataBase& m_database;
    bool m_nested;
    bool m_done = false;
};

}  // namespace halyard
