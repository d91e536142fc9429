// A fresh mapping database in a temporary application data folder, for one test.
//
// The first TestDatabase of a process points HALYARD_REGISTRY, XDG_DATA_HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR at folders under one temporary root, so that no test reads or writes the
// user's own files or shares the database mutex with a running engine. Each instance creates
// its own database file (all eight tables) and makes CSyncDatabaseMgr use it; the destructor
// restores the default path and removes the file's folder.
//
// REQUIRES: no CSyncDatabaseMgr handle outlives the instance (the connection is opened again
// only once the last handle is gone).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halyard::testing {

class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // The process-wide temporary root (created on first use).
    static const std::string& Root();

    const std::string& Path() const { return m_path; }
    const std::string& Folder() const { return m_folder; }

    // Runs statements straight on the file, outside the engine (to set up or inspect rows).
    // Fails the test on an SQL error.
    void Exec(const std::string& sql) const { ExecOn(m_path, sql); }
    // The same on any database file.
    static void ExecOn(const std::string& path, const std::string& sql);
    // The rows of a query; NULL reads as "<NULL>".
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const;
    // The first column of the first row as a number (for COUNT(*) queries).
    int64_t Count(const std::string& sql) const;
    // Every row of every table, as text, for "nothing changed" comparisons.
    std::string Dump() const;

private:
    std::string m_folder;
    std::string m_path;
};

}  // namespace halyard::testing
