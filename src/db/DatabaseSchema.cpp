/*
 * Creates the mapping database and checks it, both from one declarative list of tables and
 * indexes, so a change to that list reaches creation, probe and check together. Creation prepares
 * the folder and the file, then runs the list as one SQL script in a single transaction. The probe
 * and the full check open the file read-only: the first stops at the first missing table, while
 * the second gathers problems and warnings. Each call opens its own SQLite connection, which a
 * small owner type closes on every return path.
 */
#include "db/DatabaseSchema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/SyncDatabaseMgr.h"
#include "infra/PathUtil.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace halyard {

namespace {

struct ColumnDef {
    const char* name;
    const char* type;
};
struct TableDef {
    const char* name;
    std::vector<ColumnDef> columns;
};
// `columns` is a ready comma-separated list that goes unchanged into the CREATE INDEX text and the
// check's warning.
struct IndexDef {
    const char* name;
    const char* table;
    const char* columns;
};

// Names and types are spliced into SQL as they stand. Since the tables are STRICT, a type must be
// one that SQLite accepts there, such as TEXT or INTEGER; VARCHAR would make the whole script
// fail.
const std::vector<TableDef>& Tables() {
    static const std::vector<TableDef> tables = {
        {"SYNCINFO",
         {{"DID", "TEXT"}, {"DataType", "INTEGER"}, {"LastSync", "TEXT"}, {"SyncDone", "TEXT"}}},
        {"SERVERDATARECORD", {{"ItemGUID", "TEXT"}, {"Status", "INTEGER"}, {"ItemDate", "TEXT"}}},
        {"PIMDATARECORD",
         {{"DID", "TEXT"},
          {"DataType", "INTEGER"},
          {"LUID", "TEXT"},
          {"ItemGUID", "TEXT"},
          {"Status", "INTEGER"},
          {"StartDate", "TEXT"},
          {"EndDate", "TEXT"},
          {"Data", "TEXT"}}},
        {"DEVICEDATARECORD", {{"DID", "TEXT"}, {"DataType", "INTEGER"}, {"LUID", "TEXT"}}},
        {"RECURRENCYMAPPING", {{"INTERNALLUID", "TEXT"}}},
        {"DEVICEINFO",
         {{"DID", "TEXT"},
          {"DeviceName", "TEXT"},
          {"User", "TEXT"},
          {"Pass", "TEXT"},
          {"nounce", "TEXT"}}},
        {"SYNCSETTINGS", {{"DID", "TEXT"}, {"Name", "TEXT"}, {"Value", "TEXT"}}},
        {"PIMSETTINGS", {{"DID", "TEXT"}, {"Name", "TEXT"}, {"Value", "TEXT"}}},
    };
    return tables;
}

// The lookups the database methods make.
const std::vector<IndexDef>& Indexes() {
    // None of these is UNIQUE, so the store accepts several rows with the same key;
    // CheckDatabaseSchema looks for such rows in PIMDATARECORD.
    static const std::vector<IndexDef> indexes = {
        {"IX_PIMDATARECORD_KEY", "PIMDATARECORD", "DID, DataType, LUID"},
        {"IX_PIMDATARECORD_GUID_SIDE", "PIMDATARECORD", "ItemGUID, DID, DataType"},
        {"IX_SERVERDATARECORD_GUID", "SERVERDATARECORD", "ItemGUID"},
        {"IX_SYNCINFO_DID", "SYNCINFO", "DID, DataType"},
        {"IX_DEVICEINFO_DID", "DEVICEINFO", "DID"},
        {"IX_SYNCSETTINGS_DID", "SYNCSETTINGS", "DID, Name"},
        {"IX_PIMSETTINGS_DID", "PIMSETTINGS", "DID, Name"},
        {"IX_DEVICEDATARECORD_KEY", "DEVICEDATARECORD", "DID, DataType, LUID"},
        {"IX_DEVICEDATARECORD_LUID", "DEVICEDATARECORD", "LUID"},
        {"IX_RECURRENCYMAPPING_LUID", "RECURRENCYMAPPING", "INTERNALLUID"},
    };
    return indexes;
}

// IF NOT EXISTS makes the script repeatable, but it also leaves an existing table's shape alone: a
// column added to Tables() does not reach an older file, and CheckDatabaseSchema then reports it
// missing. Tables come first because an index needs its table.
std::string SchemaScript() {
    std::string script;
    for (const TableDef& t : Tables()) {
        script += std::string("CREATE TABLE IF NOT EXISTS ") + t.name + " (";
        for (size_t i = 0; i < t.columns.size(); ++i) {
            // The separator precedes every column but the first, giving for example CREATE TABLE
            // IF NOT EXISTS RECURRENCYMAPPING ("INTERNALLUID" TEXT) STRICT;
            script +=
                std::string(i ? ", " : "") + "\"" + t.columns[i].name + "\" " + t.columns[i].type;
        }
        script += ") STRICT;\n";
    }
    for (const IndexDef& x : Indexes()) {
        script += std::string("CREATE INDEX IF NOT EXISTS ") + x.name + " ON " + x.table + " (" +
                  x.columns + ");\n";
    }
    return script;
}

// Owns the handle. A failed sqlite3_open_v2 usually still yields a handle that must be closed, and
// closing null does nothing, so the destructor fits both outcomes.
class Connection {
public:
    ~Connection() { sqlite3_close_v2(m_db); }
    sqlite3* m_db = nullptr;
};

// Runs a query and hands every row's columns as texts to `row`.
template <class F>
bool Query(sqlite3* db, const std::string& sql, F row) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    // True means the query ran to its end, even with no rows. On an error midway the result is
    // false, though `row` has already received the earlier rows.
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> values;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            // NULL arrives as an empty string. The text is copied because SQLite's pointer is
            // valid only until the next step or finalize.
            const unsigned char* text = sqlite3_column_text(statement, i);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        row(values);
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

}  // namespace

std::string DefaultDatabasePath() {
    std::string path = GetAppDataFolder();
    if (path.empty()) {
        return {};
    }
    AppendPath(path, kDatabaseFileName);
    return path;
}

// Can be run on an existing database, where it adds just the tables and indexes that are absent.
// `error` is written only on failure.
bool CreateDatabaseSchema(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "no database path";
        return false;
    }
    const size_t slash = path.find_last_of('/');
    // "/a/b/x.db" needs the folder "/a/b"; "x.db" has no slash and "/x.db" has it at 0, so neither
    // has a folder to create.
    if (slash != std::string::npos && slash > 0 &&
        !folders::CreateDirectories(path.substr(0, slash))) {
        error = "cannot create the folder " + path.substr(0, slash) + ": " + std::strerror(errno);
        return false;
    }
    // The file is made here with mode 0600, so SQLite opens it and gives its journal files the
    // same mode. An existing file keeps its mode and its rows.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    Connection c;
    // Without the CREATE flag SQLite relies on the file made above; a zero-length file counts as
    // an empty database.
    if (sqlite3_open_v2(path.c_str(), &c.m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = c.m_db ? sqlite3_errmsg(c.m_db) : "cannot open the database";
        return false;
    }
    sqlite3_busy_timeout(c.m_db, 15000);
    const std::string script =
        "PRAGMA journal_mode=WAL;\nBEGIN IMMEDIATE;\n" + SchemaScript() + "COMMIT;\n";
    char* message = nullptr;
    // Execution stops at the first failing statement. The transaction is then still open, and
    // closing the connection rolls it back, so no partial schema remains.
    if (sqlite3_exec(c.m_db, script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(c.m_db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

// `table` is set only for MissingTable. NotADatabase also covers a file that cannot be opened, or
// one that stays locked past the timeout.
DatabaseProbe ProbeDatabaseFile(const std::string& path, std::string& table) {
    Connection c;
    if (sqlite3_open_v2(path.c_str(), &c.m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        return DatabaseProbe::NotADatabase;
    }
    sqlite3_busy_timeout(c.m_db, 15000);
    std::vector<std::string> names;
    // Opening does not yet read the file's header, so a file of another format is detected by this
    // query. An empty file passes it with no names and ends as MissingTable with SYNCINFO.
    if (!Query(c.m_db, "SELECT name FROM sqlite_master WHERE type = 'table'",
               [&](const std::vector<std::string>& row) { names.push_back(row[0]); })) {
        return DatabaseProbe::NotADatabase;
    }
    for (const TableDef& t : Tables()) {
        bool found = false;
        for (const std::string& name : names) {
            found = found || EqualsNoCase(FromUtf8(name), FromUtf8(t.name));
        }
        if (!found) {
            table = t.name;
            return DatabaseProbe::MissingTable;
        }
    }
    return DatabaseProbe::Ok;
}

// Problems are damage or a schema that does not match; warnings leave the database usable. Only a
// file that is absent, unopenable or unreadable ends the check early.
DatabaseCheckResult CheckDatabaseSchema(const std::string& path) {
    DatabaseCheckResult result;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        result.problems.push_back("the database file " + path + " does not exist");
        return result;
    }
    // The mask keeps the group and other bits: 0644 & 077 is 044 and warns, 0600 gives 0.
    if ((st.st_mode & 077) != 0) {
        result.warnings.push_back(Format("the database file has mode %04o; 0600 keeps it private",
                                         static_cast<unsigned>(st.st_mode & 07777)));
    }
    Connection c;
    if (sqlite3_open_v2(path.c_str(), &c.m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        result.problems.push_back(std::string("cannot open the database: ") +
                                  (c.m_db ? sqlite3_errmsg(c.m_db) : "out of memory"));
        return result;
    }
    sqlite3_busy_timeout(c.m_db, 15000);
    std::vector<std::string> integrity;
    if (!Query(c.m_db, "PRAGMA quick_check",
               [&](const std::vector<std::string>& row) { integrity.push_back(row[0]); })) {
        result.problems.push_back(std::string("not a readable database: ") +
                                  sqlite3_errmsg(c.m_db));
        return result;
    }
    // A sound database yields the single row "ok", otherwise each row describes a fault. The check
    // goes on, so schema problems are listed too.
    if (integrity.size() != 1 || integrity[0] != "ok") {
        for (const std::string& line : integrity) {
            result.problems.push_back("integrity: " + line);
        }
    }
    Query(c.m_db, "PRAGMA journal_mode", [&](const std::vector<std::string>& row) {
        if (row[0] != "wal") {
            result.warnings.push_back("the journal mode is " + row[0] + ", not wal");
        }
    });
    for (const TableDef& t : Tables()) {
        std::vector<std::pair<std::string, std::string>> columns;
        // In table_info, row[1] is the column name and row[2] its declared type. An unknown table
        // gives no rows rather than an error, hence the empty test below.
        Query(c.m_db, std::string("PRAGMA table_info(") + t.name + ")",
              [&](const std::vector<std::string>& row) { columns.emplace_back(row[1], row[2]); });
        if (columns.empty()) {
            result.problems.push_back(std::string("table ") + t.name + " is missing");
            continue;
        }
        // Columns beyond the wanted ones are ignored. One with the wrong type still counts as
        // found, so it is reported once.
        for (const ColumnDef& wanted : t.columns) {
            bool found = false;
            for (const auto& [name, type] : columns) {
                if (EqualsNoCase(FromUtf8(name), FromUtf8(wanted.name))) {
                    found = true;
                    if (!EqualsNoCase(FromUtf8(type), FromUtf8(wanted.type))) {
                        result.problems.push_back(std::string("column ") + t.name + "." +
                                                  wanted.name + " has type " + type + ", not " +
                                                  wanted.type);
                    }
                }
            }
            if (!found) {
                result.problems.push_back(std::string("column ") + t.name + "." + wanted.name +
                                          " is missing");
            }
        }
    }
    // A missing index slows lookups but does not change their results, so it is a warning. Only
    // the name is looked up, not the indexed columns.
    for (const IndexDef& x : Indexes()) {
        bool found = false;
        Query(c.m_db,
              std::string("SELECT name FROM sqlite_schema WHERE type = 'index' AND name = '") +
                  x.name + "'",
              [&](const std::vector<std::string>&) { found = true; });
        if (!found) {
            result.warnings.push_back(std::string("index ") + x.name + " on " + x.table + " (" +
                                      x.columns + ") is missing");
        }
    }
    // The query needs the table and its key columns, so it runs only when no problem was found.
    // GROUP BY treats NULLs as equal: two rows with the same DID and DataType and a NULL LUID
    // count as 2 and show an empty LUID.
    if (result.problems.empty()) {
        Query(c.m_db,
              "SELECT DID, DataType, LUID, COUNT(*) FROM PIMDATARECORD GROUP BY DID, DataType, "
              "LUID HAVING COUNT(*) > 1",
              [&](const std::vector<std::string>& row) {
                  result.warnings.push_back("PIMDATARECORD holds " + row[3] +
                                            " rows for the key (" + row[0] + ", " + row[1] + ", " +
                                            row[2] + ")");
              });
    }
    return result;
}

}  // namespace halyard
