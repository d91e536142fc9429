// The operating system's version record and the one-line description the start-up log shows.
#pragma once

#include <cstdint>
#include <string>

#include "platform/OsVersion.h"
#include "platform/Text.h"

namespace halyard {

enum OsPlatform : int32_t {
    OS_PLATFORM_WINDOWS_9X = 0,
    OS_PLATFORM_WINDOWS_NT = 1,
    OS_PLATFORM_WINDOWS_CE = 2,
    OS_PLATFORM_OTHER = 3,
};

enum OsProductType : int32_t {
    OS_PRODUCT_WORKSTATION = 0,
    OS_PRODUCT_SERVER = 1,
    OS_PRODUCT_DOMAIN_CONTROLLER = 2,
};

struct OsVersionInfo {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint16_t build = 0;
    int32_t platform = OS_PLATFORM_OTHER;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    int32_t productType = OS_PRODUCT_WORKSTATION;
    bool smallBusiness = false;
    bool enterprise = false;
    bool primaryDomainController = false;
    bool backupDomainController = false;
    bool terminalServices = false;
    bool datacenter = false;
    bool personal = false;
    bool blade = false;
    bool embedded = false;
    bool singleUserTerminalServices = false;
    OsRelease host;  // the kernel identification for OS_PLATFORM_OTHER
};

// The Windows version records, in the form the original platform hands them out; used to build
// OsVersionInfo from an injected record.
enum : uint32_t {
    VER_PLATFORM_WIN32_WINDOWS = 1,
    VER_PLATFORM_WIN32_NT = 2,
    VER_PLATFORM_WIN32_CE = 3,
    VER_NT_WORKSTATION = 1,
    VER_NT_DOMAIN_CONTROLLER = 2,
    VER_NT_SERVER = 3,
    VER_SUITE_SMALLBUSINESS = 0x0001,
    VER_SUITE_ENTERPRISE = 0x0002,
    VER_SUITE_TERMINAL = 0x0010,
    VER_SUITE_EMBEDDEDNT = 0x0040,
    VER_SUITE_DATACENTER = 0x0080,
    VER_SUITE_SINGLEUSERTS = 0x0100,
    VER_SUITE_PERSONAL = 0x0200,
    VER_SUITE_BLADE = 0x0400,
};

struct WindowsVersionRecord {
    bool extended = false;  // OSVERSIONINFOEXW rather than OSVERSIONINFOW
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;  // only the low 16 bits are kept
    uint32_t platformId = 0;
    Text servicePackText;  // szCSDVersion, "Service Pack 2"
    // Extended record only:
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t suiteMask = 0;
    uint8_t productType = 0;
};

// The record of this host: platform other, the kernel's major and minor numbers and its patch
// level as the build. False when uname fails.
bool GetOsVersionInfo(OsVersionInfo& out);
// The record for a Windows version record; the product type, product suite, terminal-server
// and service-pack values are read from HKEY_LOCAL_MACHINE of the registry stand-in as on that
// platform (`registryFile` empty = the default file).
OsVersionInfo OsVersionInfoFromWindows(const WindowsVersionRecord& record,
                                       const std::string& registryFile = {});
// The record for the packed version number of a platform without GetVersionExW.
OsVersionInfo OsVersionInfoFromPackedVersion(uint32_t packedVersion,
                                             const std::string& registryFile = {});

// "Emulated OS: <name> v<major>.<minor>[ Build:<n>][ Service Pack:...]" for the Windows
// platforms; for other hosts "Emulated OS: <system> <release> (<machine>)".
std::string DescribeOperatingSystem(const OsVersionInfo& info);
// The description of this host; empty when no record was obtained.
std::string DescribeOperatingSystem();
// Whether this host is of the Windows NT family (never, on this host).
bool IsWindowsNtFamily();

}  // namespace halyard
