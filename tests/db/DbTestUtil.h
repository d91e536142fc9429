// Helpers of the database tests: a log recorder and the fixture with a fresh database.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/ADODataBase.h"
#include "db/SyncDatabaseMgr.h"
#include "infra/Logger.h"
#include "support/TestDatabase.h"

namespace halyard::testing {

// Records every log line while it exists.
class LogRecorder {
public:
    struct Record {
        std::string category;
        int32_t level;
        std::string message;
    };
    LogRecorder() {
        log::SetCapture([this](std::string_view category, int32_t level, std::string_view message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back({std::string(category), level, std::string(message)});
        });
    }
    ~LogRecorder() { log::SetCapture({}); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // True when a line of this level holds `text`.
    bool Has(int32_t level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Record& r : m_records) {
            if (r.level == level && r.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // True when any line holds `text`.
    bool Mentions(const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Record& r : m_records) {
            if (r.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

// A fresh database, a handle on it and a log recorder; the fault hook is removed afterwards.
class DatabaseTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetADOFaultHookForTests({});
        CSyncDatabaseMgr::SetLockTimeout(std::chrono::milliseconds(0));
    }

    // Inserts one mapping row straight into the file.
    void InsertPimRow(const std::string& did, int type, const std::string& luid,
                      const std::string& guid, int status = 200, const std::string& start = "",
                      const std::string& end = "", const std::string& data = "") {
        auto q = [](const std::string& s) { return s.empty() ? "NULL" : "'" + s + "'"; };
        m_file.Exec(
            "INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID, Status, StartDate, "
            "EndDate, Data) VALUES (" +
            q(did) + ", " + std::to_string(type) + ", " + q(luid) + ", " + q(guid) + ", " +
            std::to_string(status) + ", " + q(start) + ", " + q(end) + ", " + q(data) + ")");
    }

    TestDatabase m_file;
    LogRecorder m_log;
    CSyncDatabaseMgr m_db;
};

}  // namespace halyard::testing
