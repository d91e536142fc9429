// The host's kernel identification (uname).
#pragma once

#include <string>

namespace halyard {

struct OsRelease {
    std::string systemName;  // "Linux"
    std::string release;     // "6.1.0-13-amd64"
    std::string version;     // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)"
    std::string machine;     // "x86_64"
    int major = 0;           // leading numbers of `release`: 6, 1, 0
    int minor = 0;
    int patch = 0;
};

// Fills `out` from uname. False (and `out` unchanged) when uname fails.
bool QueryOsRelease(OsRelease& out);

}  // namespace halyard
