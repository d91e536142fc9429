/*
 * Works out per-user folders from environment variables with fallbacks, and creates directories
 * private to the user. The data and config lookups both fall back on the home folder, and an empty
 * string means that no usable path was found.
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace halyard::folders {

namespace {

// A relative or empty value counts as unset. Trailing slashes are cut so callers can append
// "/name": "/data//" becomes "/data", while "/" alone stays.
std::string AbsoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') {
        return {};
    }
    std::string s = v;
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A private folder under /tmp: a real directory (not a link), owned by this user, mode 0700.
bool IsPrivateFolder(const std::string& path) {
    struct stat st;
    // lstat examines the link itself, so a symlink fails the S_ISDIR test even when it points to a
    // directory.
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string HomeFolder() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) {
        return home;
    }
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // A missing user entry also returns 0 but leaves `found` null, so both are tested. The strings
    // of `pw` lie in `buffer`, which has to outlive them.
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

std::string LocalAppDataFolder() {
    std::string data = AbsoluteEnv("XDG_DATA_HOME");
    if (!data.empty()) {
        return data;
    }
    std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.local/share";
}

std::string ConfigFolder() {
    std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
    if (!config.empty()) {
        return config;
    }
    std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config";
}

std::string RuntimeFolder() {
    std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty() && IsDirectory(runtime) && access(runtime.c_str(), W_OK | X_OK) == 0) {
        return runtime;
    }
    std::string fallback = "/tmp/halyard-" + std::to_string(geteuid());
    // EEXIST is the normal case after the first run; whether the existing entry is acceptable is
    // decided by IsPrivateFolder below.
    if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return IsPrivateFolder(fallback) ? fallback : std::string();
}

std::string ExecutablePath() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink neither terminates the text nor reports truncation, so a completely filled buffer
    // is treated as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) {
        return {};
    }
    return std::string(buffer.data(), static_cast<size_t>(n));
}

bool CreateDirectory(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (mkdir(path.c_str(), 0700) == 0) {
        return true;
    }
    return errno == EEXIST && IsDirectory(path);
}

bool CreateDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (IsDirectory(path)) {
        return true;
    }
    // Starts at 1 to step over the root slash: "/a/b/c" tries "/a" and "/a/b" here and "/a/b/c"
    // last. Failures in between are not checked, since the final call then fails too.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (!IsDirectory(prefix)) {
            CreateDirectory(prefix);
        }
    }
    return CreateDirectory(path);
}

}  // namespace halyard::folders
