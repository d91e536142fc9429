/*
 * Creates a separate SQLite file for each instance under one process-wide root and points
 * CSyncDatabaseMgr at it. The variables set when the root is made stay set after an instance is
 * gone. Statements and reads go through Query, which opens its own connection each time, passes
 * rows to a callback as text and turns SQL errors into test failures.
 */
#include "support/TestDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "db/DatabaseSchema.h"
#include "db/SyncDatabaseMgr.h"

namespace halyard::testing {

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_instance{0};

std::string MakeRoot() {
    std::string pattern = (fs::temp_directory_path() / "halyard-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot create a temporary folder";
        return "/tmp";
    }
    const fs::path root(pattern);
    for (const char* sub : {"data", "config", "runtime"}) {
        fs::create_directories(root / sub);
    }
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("HALYARD_REGISTRY", (root / "config" / "registry.reg").c_str(), 1);
    // The exit handler cannot capture, so it needs a static copy of the path. Initialising it
    // before atexit is called means the handler runs before the string is destroyed.
    static std::string s_root = pattern;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(s_root, ec);
    });
    return pattern;
}

template <class F>
void Query(const std::string& path, const std::string& sql, F row) {
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error instead of a new empty database.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Waits up to 10 seconds when another connection, such as the engine's, holds a lock.
    sqlite3_busy_timeout(db, 10000);
    const char* tail = sql.c_str();
    while (tail && *tail) {
        sqlite3_stmt* st = nullptr;
        // Compiles one statement and moves tail past it, so "INSERT ...; SELECT ..." takes two
        // rounds. An error ends the loop, and later statements do not run.
        const int rc = sqlite3_prepare_v2(db, tail, -1, &st, &tail);
        if (rc != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db) << " in: " << sql;
            break;
        }
        // Blank text or a comment after the last semicolon yields no statement.
        if (!st) {
            continue;
        }
        int step;
        while ((step = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> values;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                values.emplace_back(t ? reinterpret_cast<const char*>(t) : "<NULL>");
            }
            row(values);
        }
        if (step != SQLITE_DONE) {
            ADD_FAILURE() << sqlite3_errmsg(db) << " in: " << sql;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

}  // namespace

const std::string& TestDatabase::Root() {
    static const std::string root = MakeRoot();
    return root;
}

TestDatabase::TestDatabase() {
    // The counter separates instances within a process, and the process id separates forked
    // children that inherit the root.
    m_folder = Root() + "/db-" + std::to_string(getpid()) + "-" + std::to_string(++g_instance);
    m_path = m_folder + "/" + kDatabaseFileName;
    std::string error;
    if (!CreateDatabaseSchema(m_path, error)) {
        ADD_FAILURE() << "cannot create the test database: " << error;
    }
    CSyncDatabaseMgr::SetDatabasePathOverride(m_path);
}

TestDatabase::~TestDatabase() {
    CSyncDatabaseMgr::SetDatabasePathOverride("");
    std::error_code ec;
    fs::remove_all(m_folder, ec);
}

void TestDatabase::ExecOn(const std::string& path, const std::string& sql) {
    Query(path, sql, [](const std::vector<std::string>&) {});
}

std::vector<std::vector<std::string>> TestDatabase::Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    Query(m_path, sql, [&](const std::vector<std::string>& r) { rows.push_back(r); });
    return rows;
}

int64_t TestDatabase::Count(const std::string& sql) const {
    const auto rows = Rows(sql);
    // -1 tells "no row" apart from a count of 0. Text that is not a number reads as 0, and so does
    // a NULL.
    return rows.empty() || rows[0].empty() ? -1 : std::atoll(rows[0][0].c_str());
}

std::string TestDatabase::Dump() const {
    std::string dump;
    for (const char* table : {"SYNCINFO", "SERVERDATARECORD", "PIMDATARECORD", "DEVICEDATARECORD",
                              "RECURRENCYMAPPING", "DEVICEINFO", "SYNCSETTINGS", "PIMSETTINGS"}) {
        dump += std::string("[") + table + "]\n";
        // A fixed row order makes two dumps of unchanged tables equal.
        for (const auto& row : Rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
            for (const auto& v : row) {
                dump += v + "|";
            }
            dump += "\n";
        }
    }
    return dump;
}

}  // namespace halyard::testing
