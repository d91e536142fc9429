/*
 * Settles which database file the tool works on and runs a command's work on it under a lock and
 * in a transaction. SetToolDatabasePath stores the --db path, ToolDatabasePath reads it back or
 * falls to the default, and RequireToolDatabase checks the file and explains what is wrong with
 * it. WithToolDatabase makes that check first, then locks, opens, runs the work and commits. The
 * override path is state of the whole process, so it has to be set before any of the others is
 * called.
 */
#include "tools/ToolDatabase.h"

#include <filesystem>

#include "db/DatabaseSchema.h"
#include "db/SyncDatabaseMgr.h"
#include "platform/NamedLock.h"

namespace halyard {

namespace {

// Empty stands for "no --db given", which is how ToolDatabasePath reads it.
std::string& OverridePath() {
    static std::string path;
    return path;
}

// The connection string of the file. A path holding a separator of the connection string is
// quoted, so that it names this file and not a shorter one; empty when no quote can hold it.
std::string ConnectionString(const std::string& path) {
    // "/a b.db" needs quotes because of its space and becomes Data Source="/a b.db"; a path that
    // itself holds a double quote gets single quotes instead.
    if (path.find_first_of(";\"' ") == std::string::npos) {
        return "Data Source=" + path;
    }
    if (path.find('"') == std::string::npos) {
        return "Data Source=\"" + path + "\"";
    }
    if (path.find('\'') == std::string::npos) {
        return "Data Source='" + path + "'";
    }
    return {};
}

}  // namespace

std::string ToolDatabasePath() {
    return OverridePath().empty() ? DefaultDatabasePath() : OverridePath();
}

void SetToolDatabasePath(const std::string& path) {
    OverridePath() = path;
    // Both copies have to change together, or the tool and the CSyncDatabaseMgr handles of this
    // process would work on different files.
    CSyncDatabaseMgr::SetDatabasePathOverride(path);
}

bool RequireToolDatabase(const std::string& command, std::ostream& err) {
    const std::string path = ToolDatabasePath();
    if (path.empty()) {
        err << "halyardctl " << command
            << ": the application data folder cannot be determined; give --db PATH\n";
        return false;
    }
    std::error_code ec;
    // The overload with an error code does not throw: a path that cannot be examined counts as no
    // regular file.
    if (!std::filesystem::is_regular_file(path, ec)) {
        err << "halyardctl " << command << ": no mapping database at " << path
            << " (create it with 'halyardctl db init')\n";
        return false;
    }
    std::string table;
    switch (ProbeDatabaseFile(path, table)) {
        case DatabaseProbe::Ok:
            return true;
        case DatabaseProbe::NotADatabase:
            err << "halyardctl " << command << ": " << path
                << " is not a Halyard mapping database (run `halyardctl db init`)\n";
            return false;
        case DatabaseProbe::MissingTable:
            err << "halyardctl " << command << ": " << path << " has no table " << table
                << ": run `halyardctl db check`\n";
            return false;
    }
    return false;
}

bool WithToolDatabase(const std::string& command, std::ostream& err,
                      const std::function<bool(CADODataBase& db)>& work) {
    if (!RequireToolDatabase(command, err)) {
        return false;
    }
    NamedLock mutex(kDatabaseMutexName);
    // Declared before the connection and the transaction, so it is destroyed after them and the
    // lock is still held while they close.
    NamedLockGuard hold(mutex);
    const std::string connection = ConnectionString(ToolDatabasePath());
    if (connection.empty()) {
        err << "halyardctl " << command << ": the path " << ToolDatabasePath()
            << " holds both kinds of quote and cannot be opened\n";
        return false;
    }
    CADODataBase db;
    if (!db.Open(connection)) {
        err << "halyardctl " << command << ": " << db.GetLastErrorString() << "\n";
        return false;
    }
    try {
        CADOTransaction transaction(db);
        // Leaving here skips Commit, so work that returns false must have written its own message:
        // none is added.
        if (!work(db)) {
            return false;
        }
        transaction.Commit();
        return true;
    } catch (const CADOError& e) {
        err << "halyardctl " << command << ": " << e.Message() << "\n";
        return false;
    }
}

}  // namespace halyard
