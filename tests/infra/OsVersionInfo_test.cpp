/*
 * Checks how Windows version records, a packed version number and the running host are turned into
 * an OsVersionInfo and then into a one-line description. The two record builders feed
 * OsVersionInfoFromWindows together with the fixture's registry file, and DescribeOperatingSystem
 * makes the text. Roles, suites and service packs can come from the record or from that file, so a
 * test that needs registry values has to write them before it converts. The host test alone uses
 * the real system, and it expects Linux.
 */
#include "infra/OsVersionInfo.h"

#include <gtest/gtest.h>

#include "support/TempEnvironment.h"

namespace halyard {
namespace {

// Fills in the extended fields: a numeric service pack, the product type and the suite mask. The
// platform is fixed to NT, so the cases vary only in version, role and suite.
WindowsVersionRecord Extended(uint32_t major, uint32_t minor, uint32_t build, uint16_t spMajor,
                              uint16_t spMinor, uint8_t productType, uint16_t suite = 0) {
    WindowsVersionRecord r;
    r.extended = true;
    r.major = major;
    r.minor = minor;
    r.build = build;
    r.platformId = VER_PLATFORM_WIN32_NT;
    r.servicePackMajor = spMajor;
    r.servicePackMinor = spMinor;
    r.productType = productType;
    r.suiteMask = suite;
    return r;
}

// Leaves `extended`, the product type and the suite mask at their defaults and gives the service
// pack as text. Role and suites therefore have to come from somewhere else, which for NT is the
// registry.
WindowsVersionRecord Basic(uint32_t platformId, uint32_t major, uint32_t minor, uint32_t build,
                           const char16_t* servicePack = u"") {
    WindowsVersionRecord r;
    r.major = major;
    r.minor = minor;
    r.build = build;
    r.platformId = platformId;
    r.servicePackText = servicePack;
    return r;
}

class OsVersionTest : public ::testing::Test {
protected:
    // Runs the whole path from record to text. The registry file is handed over on each call, so
    // registry text must be written before calling this.
    std::string Describe(const WindowsVersionRecord& r) {
        return DescribeOperatingSystem(OsVersionInfoFromWindows(r, m_env.RegistryFile()));
    }
    testing::TempEnvironment m_env;
};

TEST_F(OsVersionTest, DescriptionsOfExtendedRecords) {
    struct Case {
        WindowsVersionRecord record;
        const char* line;
    };
    // A service pack of 0.0 is left out, 1.0 prints as 1, and a non-zero minor part is added, as
    // in 1.2 or 0.3. The enterprise suite is worded by version: Enterprise for 4.0, Advanced
    // Server for 5.0, Enterprise Edition for 5.2. Version 6.1 has no name, which leaves two spaces
    // after the colon. In the last case only the low 16 bits of the build are printed, so
    // 0x12340001 gives 1, and minor 51 still counts as XP.
    const Case cases[] = {
        {Extended(5, 1, 2600, 2, 0, VER_NT_WORKSTATION),
         "Emulated OS: Windows XP (Professional) v5.1 Build:2600 Service Pack:2"},
        {Extended(5, 0, 2195, 4, 0, VER_NT_SERVER, VER_SUITE_TERMINAL),
         "Emulated OS: Windows 2000 (Server), (Terminal Services) v5.0 Build:2195 Service Pack:4"},
        {Extended(6, 1, 7601, 1, 0, VER_NT_WORKSTATION),
         "Emulated OS:  v6.1 Build:7601 Service Pack:1"},
        {Extended(5, 1, 2600, 1, 2, VER_NT_WORKSTATION, VER_SUITE_PERSONAL),
         "Emulated OS: Windows XP (Personal) v5.1 Build:2600 Service Pack:1.2"},
        {Extended(5, 2, 3790, 0, 3, VER_NT_SERVER, VER_SUITE_ENTERPRISE),
         "Emulated OS: Windows .NET Server 2003, (Enterprise Edition) v5.2 Build:3790 Service "
         "Pack:0.3"},
        {Extended(5, 2, 3790, 0, 0, VER_NT_SERVER),
         "Emulated OS: Windows .NET Server 2003, (Standard Edition) v5.2 Build:3790"},
        {Extended(5, 2, 3790, 0, 0, VER_NT_SERVER, VER_SUITE_BLADE | VER_SUITE_SMALLBUSINESS),
         "Emulated OS: Windows .NET Server 2003, (Web Edition), (BackOffice Small Business "
         "Edition) "
         "v5.2 Build:3790"},
        {Extended(5, 2, 3790, 0, 0, VER_NT_DOMAIN_CONTROLLER, VER_SUITE_DATACENTER),
         "Emulated OS: Windows .NET Server 2003 (Domain Controller), (Datacenter Edition) v5.2 "
         "Build:3790"},
        {Extended(5, 0, 2195, 0, 0, VER_NT_SERVER, VER_SUITE_ENTERPRISE),
         "Emulated OS: Windows 2000 (Server), (Advanced Server) v5.0 Build:2195"},
        {Extended(5, 1, 2600, 0, 0, VER_NT_WORKSTATION,
                  VER_SUITE_EMBEDDEDNT | VER_SUITE_SINGLEUSERTS),
         "Emulated OS: Windows XP (Professional), (Embedded), (Terminal Services in Remote Admin "
         "Mode) v5.1 Build:2600"},
        {Extended(4, 0, 1381, 6, 0, VER_NT_SERVER, VER_SUITE_ENTERPRISE),
         "Emulated OS: Windows NT (Server), (Enterprise) v4.0 Build:1381 Service Pack:6"},
        {Extended(5, 51, 0x12340001, 0, 0, VER_NT_WORKSTATION),
         "Emulated OS: Windows XP (Professional) v5.51 Build:1"},
    };
    for (const Case& c : cases) {
        // The assertion sits on one source line for the whole table, so the trace is what tells
        // which case failed.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Describe(c.record), c.line);
    }
}

TEST_F(OsVersionTest, DescriptionsOfBasicRecords) {
    struct Case {
        WindowsVersionRecord record;
        const char* line;
    };
    // The build separates releases of one version: at 4.0, 950 is plain and 1000 is SP1; at 4.10,
    // 1998 is plain, 2000 is SP1 and 2222 is Second Edition. These records carry no service pack
    // text, so the printed number follows from the release. Minors 10, 20 and 90 print as 1, 2 and
    // 9, and a build of 0 is omitted. For NT the number is taken from the text, and the letter in
    // "6a" is dropped.
    const Case cases[] = {
        {Basic(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 1998), "Emulated OS: Windows 98 v4.1 Build:1998"},
        {Basic(VER_PLATFORM_WIN32_WINDOWS, 4, 0, 950), "Emulated OS: Windows 95 v4.0 Build:950"},
        {Basic(VER_PLATFORM_WIN32_WINDOWS, 4, 0, 1000),
         "Emulated OS: Windows 95 SP1 v4.0 Build:1000 Service Pack:1"},
        {Basic(VER_PLATFORM_WIN32_WINDOWS, 4, 3, 1111),
         "Emulated OS: Windows 95 OSR2 v4.3 Build:1111 Service Pack:2"},
        {Basic(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2000),
         "Emulated OS: Windows 98 SP1 v4.1 Build:2000 Service Pack:1"},
        {Basic(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222),
         "Emulated OS: Windows 98 Second Edition v4.1 Build:2222"},
        {Basic(VER_PLATFORM_WIN32_WINDOWS, 4, 90, 3000),
         "Emulated OS: Windows Millenium Edition v4.9 Build:3000"},
        {Basic(VER_PLATFORM_WIN32_WINDOWS, 3, 10, 0), "Emulated OS: Windows ?? v3.1"},
        {Basic(VER_PLATFORM_WIN32_CE, 4, 20, 0), "Emulated OS: Windows CE v4.2"},
        {Basic(VER_PLATFORM_WIN32_NT, 4, 0, 1381, u"Service Pack 6a"),
         "Emulated OS: Windows NT (Workstation) v4.0 Build:1381 Service Pack:6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Describe(c.record), c.line);
    }
}

TEST_F(OsVersionTest, BasicNtRecordsReadTheProductOptions) {
    // A basic NT record says nothing about role or suites, so these keys have to supply them.
    // LanmanNT stands for a primary domain controller.
    m_env.WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ProductOptions]\n"
        "\"ProductType\"=\"LanmanNT\"\n"
        "\"ProductSuite\"=hex(7):54,00,65,00,72,00,6d,00,69,00,6e,00,61,00,6c,00,20,00,53,00,65,"
        "00,72,00,76,00,65,00,72,00,00,00,53,00,42,00,53,00,00,00,58,00,00,00,00,00\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server]\n"
        "\"TSAppCompat\"=dword:00000000\n");
    OsVersionInfo info = OsVersionInfoFromWindows(
        Basic(VER_PLATFORM_WIN32_NT, 4, 0, 1381, u"Service Pack 3"), m_env.RegistryFile());
    EXPECT_EQ(info.productType, OS_PRODUCT_DOMAIN_CONTROLLER);
    EXPECT_TRUE(info.primaryDomainController);
    EXPECT_TRUE(info.terminalServices);
    EXPECT_TRUE(info.smallBusiness);
    EXPECT_TRUE(info.singleUserTerminalServices);
    EXPECT_FALSE(info.enterprise);
    EXPECT_EQ(
        DescribeOperatingSystem(info),
        "Emulated OS: Windows NT (Primary Domain Controller), (Terminal Services), (BackOffice "
        "Small Business Edition), (Terminal Services in Remote Admin Mode) v4.0 Build:1381 "
        "Service Pack:3");

    // This text has to replace the first one completely, since the line expected below names no
    // suites. LANSECNT stands for a backup domain controller.
    m_env.WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ProductOptions]\n"
        "\"ProductType\"=\"LANSECNT\"\n");
    EXPECT_EQ(Describe(Basic(VER_PLATFORM_WIN32_NT, 4, 0, 1381)),
              "Emulated OS: Windows NT (Backup Domain Controller) v4.0 Build:1381");
    // An extended record brings its own role, yet the registry still decides the backup flag. The
    // 5.0 wording does not show it: the line says just Domain Controller.
    OsVersionInfo extended = OsVersionInfoFromWindows(
        Extended(5, 0, 2195, 0, 0, VER_NT_DOMAIN_CONTROLLER), m_env.RegistryFile());
    EXPECT_TRUE(extended.backupDomainController);
    EXPECT_EQ(DescribeOperatingSystem(extended),
              "Emulated OS: Windows 2000 (Domain Controller) v5.0 Build:2195");
}

TEST_F(OsVersionTest, PackedVersionReadsTheServicePack) {
    const std::string fits = "Service Pack 7" + std::string(49, ' ');  // 63 + 1 units: 128 bytes
    // The value may be text or a number. As a number the service pack is in the second byte, so
    // 0x300 gives 3. An absent value and one over the size limit both end as 0 and do not fail the
    // conversion.
    const std::pair<std::string, uint16_t> cases[] = {
        {"\"CSDVersion\"=\"Service Pack 5\"\n", 5},
        {"\"CSDVersion\"=dword:00000300\n", 3},
        {"", 0},
        {"\"CSDVersion\"=\"" + fits + "\"\n", 7},
        {"\"CSDVersion\"=\"" + fits + " \"\n", 0},  // 130 bytes: too long to be read
    };
    for (const auto& [value, sp] : cases) {
        SCOPED_TRACE(value);
        m_env.WriteRegistry(
            std::string("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n") +
            value);
        // The lowest byte is the major version, 0x04 or 4, and the next one the minor, 0x28 or 40.
        // The high word, 0x0A28, is not reported as a build: that stays 0.
        OsVersionInfo info = OsVersionInfoFromPackedVersion(0x0A282804u, m_env.RegistryFile());
        EXPECT_EQ(info.major, 4u);
        EXPECT_EQ(info.minor, 40u);
        EXPECT_EQ(info.build, 0u);
        EXPECT_EQ(info.platform, OS_PLATFORM_WINDOWS_NT);
        EXPECT_EQ(info.servicePackMajor, sp);
    }
}

TEST(OsVersionHost, ThisHostIsOneLineAndNotOfTheNtFamily) {
    OsVersionInfo info;
    // The remaining checks use the kernel release in `info`, so a failed query must end the test
    // here.
    ASSERT_TRUE(GetOsVersionInfo(info));
    EXPECT_EQ(info.platform, OS_PLATFORM_OTHER);
    std::string line = DescribeOperatingSystem();
    EXPECT_TRUE(line.starts_with("Emulated OS: Linux " + info.host.release + " (")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_FALSE(IsWindowsNtFamily());
}

}  // namespace
}  // namespace halyard
