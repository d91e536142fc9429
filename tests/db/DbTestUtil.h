// Helpers of the database tests: a log recorder and the fixture with a fresh database.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/ADODataBase.h"
#include "db/SyncDatabaseMgr.h"
#include "infra/Logger.h"
#include "support/LogCapture.h"
#include "support/TestDatabase.h"

namespace halyard::testing {

// The shared log capture with the two questions the database tests ask.
class LogRecorder : public LogCapture {
public:
    // True when a line of this level holds `text`.
    bool Has(int32_t level, const std::string& text) const {
        for (const LogLine& line : Find(text)) {
            if (line.level == level) {
                return true;
            }
        }
        return false;
    }
    // True when any line holds `text`.
    bool Mentions(const std::string& text) const { return Contains(text); }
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
