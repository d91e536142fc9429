/*
 * Builds an OsVersionInfo from one of three sources, a Windows version record, a packed version
 * number or the kernel identification of the host, and renders such a record as one line of text.
 * The two Windows sources fill gaps from the HKEY_LOCAL_MACHINE values of the given registry file,
 * while the host source reads no registry. A record starts from its defaults, so a value that
 * cannot be read leaves its field as it was. The describing functions work from the finished
 * record alone, and the platform field decides which of the other fields they look at.
 */
#include "infra/OsVersionInfo.h"

#include "infra/RegistryKey.h"

namespace halyard {

namespace {

// These paths name no hive: MachineValues::Open connects to HKEY_LOCAL_MACHINE first and opens
// them relative to it.
constexpr const char16_t* kProductOptionsKey =
    u"System\\CurrentControlSet\\Control\\ProductOptions";
constexpr const char16_t* kTerminalServerKey =
    u"System\\CurrentControlSet\\Control\\Terminal Server";
constexpr const char16_t* kCurrentVersionKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion";

// Reads HKEY_LOCAL_MACHINE values; a key or value that cannot be read gives nothing.
class MachineValues {
public:
    // Only the file name is kept. Each read below makes its own RegistryKey, so no open key is
    // shared between reads.
    explicit MachineValues(const std::string& file) : m_file(file) {}

    // The empty optional keeps "not readable" apart from an empty text, which
    // OsVersionInfoFromPackedVersion needs to decide whether to try the value as a number.
    std::optional<Text> String(const char16_t* keyPath, const char16_t* name) {
        RegistryKey key(m_file);
        Text text;
        if (Open(key, keyPath) && key.GetStringValue(name, text)) {
            return text;
        }
        return std::nullopt;
    }
    std::optional<uint32_t> Number(const char16_t* keyPath, const char16_t* name) {
        RegistryKey key(m_file);
        uint32_t n = 0;
        if (Open(key, keyPath) && key.GetNumberValue(name, n)) {
            return n;
        }
        return std::nullopt;
    }
    // A key that does not open and a value without entries look the same to the caller: an empty
    // list, over which a loop does nothing.
    std::vector<Text> MultiString(const char16_t* keyPath, const char16_t* name) {
        RegistryKey key(m_file);
        std::vector<Text> entries;
        if (Open(key, keyPath)) {
            key.GetMultiStringValue(name, entries);
        }
        return entries;
    }

private:
    // The order matters: the path is opened only after the connection to the hive has succeeded,
    // and a failure of either makes the read give nothing.
    static bool Open(RegistryKey& key, const char16_t* path) {
        return key.Connect(HKEY_LOCAL_MACHINE) && key.Open(path, KEY_READ);
    }
    std::string m_file;
};

// The first decimal number in a text ("Service Pack 2" -> 2); 0 without a digit.
uint16_t FirstNumber(std::u16string_view text) {
    // The conversion starts at the first digit, so the words before it don't matter. The result is
    // cut to 16 bits to fit the service pack fields.
    size_t digit = text.find_first_of(u"0123456789");
    return digit == Text::npos ? 0 : static_cast<uint16_t>(TextToInt(text.substr(digit)));
}

int32_t PlatformOf(uint32_t platformId) {
    switch (platformId) {
        case VER_PLATFORM_WIN32_WINDOWS:
            return OS_PLATFORM_WINDOWS_9X;
        case VER_PLATFORM_WIN32_NT:
            return OS_PLATFORM_WINDOWS_NT;
        case VER_PLATFORM_WIN32_CE:
            return OS_PLATFORM_WINDOWS_CE;
        // An unknown id ends as OS_PLATFORM_OTHER. A record built from it has an empty host, so it
        // is described as "Emulated OS: Unknown OS".
        default:
            return OS_PLATFORM_OTHER;
    }
}

const char* Windows9xName(uint32_t major, uint32_t minor, uint32_t build) {
    if (major != 4) {
        return "Windows ??";
    }
    if (minor == 0 && build == 950) {
        return "Windows 95";
    }
    if (build >= 951 && build <= 1080) {
        return "Windows 95 SP1";
    }
    if (minor < 10 && build >= 1081) {
        return "Windows 95 OSR2";
    }
    if (minor == 10 && build == 1998) {
        return "Windows 98";
    }
    if (minor == 10 && build >= 1999 && build <= 2182) {
        return "Windows 98 SP1";
    }
    if (minor == 10 && build >= 2183) {
        return "Windows 98 Second Edition";
    }
    if (minor == 90) {
        return "Windows Millenium Edition";
    }
    return "Windows ??";
}

// Each flag becomes true when its bit is set, independently of the others: a mask of 0x0110 sets
// both terminalServices and singleUserTerminalServices.
void ApplySuiteMask(OsVersionInfo& info, uint16_t mask) {
    info.smallBusiness = mask & VER_SUITE_SMALLBUSINESS;
    info.enterprise = mask & VER_SUITE_ENTERPRISE;
    info.terminalServices = mask & VER_SUITE_TERMINAL;
    info.datacenter = mask & VER_SUITE_DATACENTER;
    info.personal = mask & VER_SUITE_PERSONAL;
    info.blade = mask & VER_SUITE_BLADE;
    info.embedded = mask & VER_SUITE_EMBEDDEDNT;
    info.singleUserTerminalServices = mask & VER_SUITE_SINGLEUSERTS;
}

void FromExtendedRecord(const WindowsVersionRecord& r, MachineValues& reg, OsVersionInfo& info) {
    info.servicePackMajor = r.servicePackMajor;
    info.servicePackMinor = r.servicePackMinor;
    ApplySuiteMask(info, r.suiteMask);
    switch (r.productType) {
        case VER_NT_WORKSTATION:
            info.productType = OS_PRODUCT_WORKSTATION;
            break;
        case VER_NT_DOMAIN_CONTROLLER:
            info.productType = OS_PRODUCT_DOMAIN_CONTROLLER;
            break;
        case VER_NT_SERVER:
            info.productType = OS_PRODUCT_SERVER;
            break;
        // An unlisted product type keeps the default of OsVersionInfo, workstation.
        default:
            break;
    }
    // The record says only that the machine is a domain controller; the registry value tells
    // primary from backup. The product type taken from the record is not touched here.
    if (std::optional<Text> type = reg.String(kProductOptionsKey, u"ProductType")) {
        if (EqualsNoCase(*type, u"LANMANNT")) {
            info.primaryDomainController = true;
        } else if (EqualsNoCase(*type, u"LANSECNT")) {
            info.backupDomainController = true;
        }
    }
}

// The basic record has no product type, suite mask or numeric service pack, so these come from its
// text and the registry. The datacenter, blade and embedded flags and the minor service pack
// number are not derived on this path and keep their defaults.
void FromNtBasicRecord(const WindowsVersionRecord& r, MachineValues& reg, OsVersionInfo& info) {
    info.servicePackMajor = FirstNumber(r.servicePackText);
    if (std::optional<Text> type = reg.String(kProductOptionsKey, u"ProductType")) {
        if (EqualsNoCase(*type, u"LANMANNT")) {
            info.productType = OS_PRODUCT_DOMAIN_CONTROLLER;
            info.primaryDomainController = true;
        } else if (EqualsNoCase(*type, u"SERVERNT")) {
            info.productType = OS_PRODUCT_SERVER;
        } else if (EqualsNoCase(*type, u"LANSECNT")) {
            info.productType = OS_PRODUCT_DOMAIN_CONTROLLER;
            info.backupDomainController = true;
        } else if (EqualsNoCase(*type, u"WinNT")) {
            info.productType = OS_PRODUCT_WORKSTATION;
        }
    }
    // One value may hold several suite names, and each recognised entry sets its own flag. Other
    // entries are skipped.
    for (const Text& entry : reg.MultiString(kProductOptionsKey, u"ProductSuite")) {
        if (EqualsNoCase(entry, u"Terminal Server")) {
            info.terminalServices = true;
        } else if (EqualsNoCase(entry, u"SBS") || EqualsNoCase(entry, u"Small Business")) {
            info.smallBusiness = true;
        } else if (EqualsNoCase(entry, u"Enterprise")) {
            info.enterprise = true;
        } else if (EqualsNoCase(entry, u"Personal")) {
            info.personal = true;
        }
    }
    // The comparison is with an optional that holds 0, so a missing value, which is an empty
    // optional, does not count as 0 and leaves the flag false.
    if (reg.Number(kTerminalServerKey, u"TSAppCompat") == std::optional<uint32_t>(0)) {
        info.singleUserTerminalServices = true;
    }
}

// The minor version as the description writes it: a multiple of 10 as its tenth.
std::string MinorText(uint32_t minor) {
    // Minor 0 gives "0", 10 gives "1", 90 gives "9" and 51 gives "51".
    if (minor % 10 == 0) {
        return Format("%01d", static_cast<int>(minor / 10));
    }
    return Format(minor < 10 ? "%01d" : "%02d", static_cast<int>(minor));
}

// Unlike the edition names in NtName, these do not exclude each other: every flag that is set adds
// its text, in this fixed order.
std::string NtSuffixes(const OsVersionInfo& info) {
    std::string s;
    if (info.terminalServices) {
        s += ", (Terminal Services)";
    }
    if (info.smallBusiness) {
        s += ", (BackOffice Small Business Edition)";
    }
    if (info.embedded) {
        s += ", (Embedded)";
    }
    if (info.singleUserTerminalServices) {
        s += ", (Terminal Services in Remote Admin Mode)";
    }
    return s;
}

std::string NtName(const OsVersionInfo& info) {
    bool dc = info.productType == OS_PRODUCT_DOMAIN_CONTROLLER;
    std::string name;
    if (info.major < 5) {
        name = "Windows NT";
        if (info.productType == OS_PRODUCT_WORKSTATION) {
            name += " (Workstation)";
        } else if (info.productType == OS_PRODUCT_SERVER) {
            name += " (Server)";
        } else if (dc && info.primaryDomainController) {
            name += " (Primary Domain Controller)";
        } else if (dc && info.backupDomainController) {
            name += " (Backup Domain Controller)";
        }
        // At most one edition is named, and datacenter goes before enterprise when both flags are
        // set.
        if (info.datacenter) {
            name += ", (Datacenter)";
        } else if (info.enterprise) {
            name += ", (Enterprise)";
        }
    } else if (info.major == 5 && info.minor == 0) {
        name = "Windows 2000";
        if (info.productType == OS_PRODUCT_WORKSTATION) {
            name += " (Professional)";
        } else if (info.productType == OS_PRODUCT_SERVER) {
            name += " (Server)";
        } else if (dc) {
            name += " (Domain Controller)";
        }
        if (info.datacenter) {
            name += ", (Datacenter)";
        } else if (info.enterprise) {
            name += ", (Advanced Server)";
        }
    } else if (info.major == 5) {
        // The personal flag is tested before the product type, since a personal edition can also
        // be a workstation and would otherwise be named "Professional".
        if (info.personal) {
            name = "Windows XP (Personal)";
        } else if (info.productType == OS_PRODUCT_WORKSTATION) {
            name = "Windows XP (Professional)";
        } else if (info.productType == OS_PRODUCT_SERVER) {
            name = "Windows .NET Server 2003";
        } else if (dc) {
            name = "Windows .NET Server 2003 (Domain Controller)";
        }
        if (info.datacenter) {
            name += ", (Datacenter Edition)";
        } else if (info.enterprise) {
            name += ", (Enterprise Edition)";
        } else if (info.blade) {
            name += ", (Web Edition)";
        } else if (info.productType == OS_PRODUCT_SERVER) {
            name += ", (Standard Edition)";
        }
    } else {
        return {};  // major 6 and above carry no name
    }
    return name + NtSuffixes(info);
}

}  // namespace

OsVersionInfo OsVersionInfoFromWindows(const WindowsVersionRecord& r,
                                       const std::string& registryFile) {
    MachineValues reg(registryFile);
    OsVersionInfo info;
    info.major = r.major;
    info.minor = r.minor;
    // The high word is dropped because Windows 9x keeps the version there: 0x040A07CE becomes
    // 0x07CE, which is 1998, the bare number that Windows9xName compares.
    info.build = static_cast<uint16_t>(r.build & 0xFFFFu);
    info.platform = PlatformOf(r.platformId);
    // An extended record brings its own service pack, suites and product type, so the derivations
    // per platform below are for basic records only.
    if (r.extended) {
        FromExtendedRecord(r, reg, info);
        return info;
    }
    switch (info.platform) {
        case OS_PLATFORM_WINDOWS_9X: {
            std::string name = Windows9xName(info.major, info.minor, info.build);
            info.productType = OS_PRODUCT_WORKSTATION;
            // A basic 9x record's service pack follows from the name found by build number; its
            // servicePackText is not read.
            if (name == "Windows 95 SP1" || name == "Windows 98 SP1") {
                info.servicePackMajor = 1;
            } else if (name == "Windows 95 OSR2") {
                info.servicePackMajor = 2;
            }
            break;
        }
        case OS_PLATFORM_WINDOWS_NT:
            FromNtBasicRecord(r, reg, info);
            break;
        case OS_PLATFORM_WINDOWS_CE:
            info.productType = OS_PRODUCT_WORKSTATION;
            break;
        default:
            break;
    }
    return info;
}

OsVersionInfo OsVersionInfoFromPackedVersion(uint32_t packedVersion,
                                             const std::string& registryFile) {
    MachineValues reg(registryFile);
    OsVersionInfo info;
    // The lowest byte is the major version and the next one the minor: 0x0A04 gives 4 and 10. The
    // upper 16 bits are ignored, and a build of 0 keeps " Build:" out of the description.
    info.major = packedVersion & 0xFFu;
    info.minor = (packedVersion >> 8) & 0xFFu;
    info.build = 0;
    info.platform = OS_PLATFORM_WINDOWS_NT;
    // "CSDVersion" is read into a buffer of 128 bytes: a longer text adds nothing.
    constexpr size_t kServicePackBytes = 128;
    if (std::optional<Text> text = reg.String(kCurrentVersionKey, u"CSDVersion")) {
        // The terminating null counts, so at most 63 characters fit. A longer text leaves the
        // service pack at 0 and does not lead to the numeric read, which happens only when no text
        // could be read.
        if ((text->size() + 1) * sizeof(char16_t) <= kServicePackBytes) {
            info.servicePackMajor = FirstNumber(*text);
        }
    } else if (std::optional<uint32_t> n = reg.Number(kCurrentVersionKey, u"CSDVersion")) {
        // The service pack is the second lowest byte: 0x0200 gives 2.
        info.servicePackMajor = static_cast<uint16_t>((*n >> 8) & 0xFFu);
    }
    return info;
}

bool GetOsVersionInfo(OsVersionInfo& out) {
    OsRelease host;
    // `out` is assigned only at the end, so a failed query leaves the caller's record unchanged.
    if (!QueryOsRelease(host)) {
        return false;
    }
    OsVersionInfo info;
    info.major = static_cast<uint32_t>(host.major);
    info.minor = static_cast<uint32_t>(host.minor);
    info.build = static_cast<uint16_t>(host.patch & 0xFFFF);
    info.platform = OS_PLATFORM_OTHER;
    info.productType = OS_PRODUCT_WORKSTATION;
    info.host = std::move(host);
    out = std::move(info);
    return true;
}

std::string DescribeOperatingSystem(const OsVersionInfo& info) {
    // For this platform the line comes from `host` alone; version numbers, product type and flags
    // are not used. Empty release and machine texts are left out together with their space or
    // brackets.
    if (info.platform == OS_PLATFORM_OTHER) {
        const OsRelease& h = info.host;
        std::string system = h.systemName.empty() ? "Unknown OS" : h.systemName;
        std::string line = "Emulated OS: " + system;
        if (!h.release.empty()) {
            line += " " + h.release;
        }
        if (!h.machine.empty()) {
            line += " (" + h.machine + ")";
        }
        return line;
    }
    std::string name;
    switch (info.platform) {
        case OS_PLATFORM_WINDOWS_9X:
            name = Windows9xName(info.major, info.minor, info.build);
            break;
        case OS_PLATFORM_WINDOWS_NT:
            name = NtName(info);
            break;
        // OS_PLATFORM_OTHER has already returned above, so of the listed platforms only Windows CE
        // arrives here.
        default:
            name = "Windows CE";
            break;
    }
    // An NT workstation 5.1 with build 2600 and service pack 2 gives "Emulated OS: Windows XP
    // (Professional) v5.1 Build:2600 Service Pack:2".
    std::string line = "Emulated OS: " + name + Format(" v%d.", static_cast<int>(info.major)) +
                       MinorText(info.minor);
    if (info.build != 0) {
        line += Format(" Build:%d", static_cast<int>(info.build));
    }
    int spMajor = info.servicePackMajor;
    int spMinor = info.servicePackMinor;
    // A zero part is omitted, except that a minor number alone needs the leading "0." so that it
    // is not read as a major one.
    if (spMajor != 0 && spMinor != 0) {
        line += Format(" Service Pack:%d.%d", spMajor, spMinor);
    } else if (spMajor != 0) {
        line += Format(" Service Pack:%d", spMajor);
    } else if (spMinor != 0) {
        line += Format(" Service Pack:0.%d", spMinor);
    }
    return line;
}

std::string DescribeOperatingSystem() {
    OsVersionInfo info;
    return GetOsVersionInfo(info) ? DescribeOperatingSystem(info) : std::string();
}

bool IsWindowsNtFamily() {
    OsVersionInfo info;
    // GetOsVersionInfo stores OS_PLATFORM_OTHER on success, so the comparison fails, and a failed
    // query gives false as well.
    return GetOsVersionInfo(info) && info.platform == OS_PLATFORM_WINDOWS_NT;
}

}  // namespace halyard
