// Shared fixture of the recurrence tests: a zone record (UTC unless a test installs another), a
// fixed clock, an empty logging configuration (level debug) and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "infra/Logger.h"
#include "support/LogCapture.h"
#include "support/ZoneAndClock.h"
#include "toolbox/VariantTime.h"

namespace halyard::testing {

class RecurrenceTest : public ::testing::Test {
protected:
    RecurrenceTest() : m_zone(UtcZone(), UtcTimeT(2006, 6, 1)) {}

    void SetUp() override {
        std::filesystem::path registry =
            std::filesystem::temp_directory_path() / "halyard-recurrence-test-no-registry.reg";
        setenv("HALYARD_REGISTRY", registry.c_str(), 1);
        m_log.emplace();
    }
    void TearDown() override {
        m_log.reset();
        log::ResetForTests();
        unsetenv("HALYARD_REGISTRY");
    }

    // True when a debug line of the category with exactly this message was logged.
    bool Logged(const std::string& category, const std::string& message) const {
        for (const LogLine& line : m_log->Find(message, category)) {
            if (line.level == log::LEVEL_DEBUG && line.message == message) {
                return true;
            }
        }
        return false;
    }
    void ClearLog() { m_log->Clear(); }

    void UseCentralEuropeanZone() { m_zone.SetZone(CentralEuropeanZone()); }

    ScopedZoneAndClock m_zone;
    std::optional<LogCapture> m_log;
};

// A valid date-time from calendar fields.
inline CDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return CDateTime(year, month, day, hour, minute, second);
}

// "%Y%m%dT%H%M%SZ" of the fields as they stand, for readable comparisons.
inline std::string Fields(const CDateTime& dt) {
    return ToUtf8(dt.FormatUtcText());
}

}  // namespace halyard::testing
