// A capability document with two devices and a "Quellmoor.cfg" in a temporary folder, installed
// as the capability manager's document for the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "infra/CapabilityManagerProxy.h"

namespace halyard {

namespace fs = std::filesystem;

// One device has a calendar service with a start and an end date, the other only a contacts
// service, so a lookup can be tested both with and without calendar limits.
inline constexpr const char* kDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<capabilities>
  <devices>
    <device uid="nokia-6630">
      <services>
        <service name="Application" type="Calendars">
          <parameter name="startdate" value="20000101T000000Z"/>
          <parameter name="enddate" value="20201231T235959Z"/>
        </service>
      </services>
    </device>
    <device uid="no-calendar">
      <services><service name="Application" type="Contacts"/></services>
    </device>
  </devices>
</capabilities>
)";

class CapabilityManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder. Tests within one process reuse the same path, one after the other.
        m_dir = fs::temp_directory_path() / ("halyard-capman-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        m_document = (m_dir / "capabilities.xml").string();
        // The temporary stream is closed at the end of the statement, so the document is complete
        // on disk before the factory can read it.
        std::ofstream(m_document) << kDocument;
        WriteConfig("PELLWORTH-1 \n");
        CCapabilityManagerProxy::SetConfigFolderForTests(m_dir.string() + "/");
        std::string path = m_document;
        // The lambda holds its own copy of the path and does not refer to the fixture.
        SetCapabilityManagerFactoryForTests([path](std::unique_ptr<ICapabilityManager>* out) {
            return CreateCapabilityManagerFromFile(path, out);
        });
    }
    void TearDown() override {
        // Both overrides are withdrawn before the folder is deleted, so neither is left naming a
        // removed path.
        SetCapabilityManagerFactoryForTests({});
        CCapabilityManagerProxy::SetConfigFolderForTests("");
        fs::remove_all(m_dir);
    }
    void WriteConfig(const std::string& content) {
        // Truncates first, so a test can call this again to replace the configuration.
        std::ofstream(m_dir / "Quellmoor.cfg", std::ios::binary | std::ios::trunc) << content;
    }

    fs::path m_dir;
    std::string m_document;
};

}  // namespace halyard
