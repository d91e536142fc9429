/*
 * Copies the uname fields into an OsRelease and parses the leading numbers of the release string,
 * building the result in a local so that the caller's object is written only on success.
 */
#include "platform/OsVersion.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace halyard {

bool QueryOsRelease(OsRelease& out) {
    struct utsname u;
    if (uname(&u) != 0) {
        return false;
    }
    OsRelease r;
    r.systemName = u.sysname;
    r.release = u.release;
    r.version = u.version;
    r.machine = u.machine;
    // "6.1.0-13-amd64": up to three dotted numbers.
    const char* p = u.release;
    int* parts[] = {&r.major, &r.minor, &r.patch};
    for (int* part : parts) {
        char* end = nullptr;
        long n = std::strtol(p, &end, 10);
        if (end == p) {
            break;
        }
        *part = static_cast<int>(n);
        // Only a dot leads to another number: "6.1.0-13" stops at the dash with 6, 1, 0, and
        // "6.1-rc2" leaves patch at 0.
        if (*end != '.') {
            break;
        }
        p = end + 1;
    }
    out = std::move(r);
    return true;
}

}  // namespace halyard
