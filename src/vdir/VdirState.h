// VdirState: the connector's own SQLite file. Per device id it keeps, for every item file the
// device last saw, the file's type, its etag (size, modification time in nanoseconds, inode),
// the SHA-256 of its content and when that etag was taken; and the device's anchors.
//
// The file is created with mode 0600 (its folder 0700). Every value is a bound parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halyard::vdir {

struct Etag {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t inode = 0;
    bool operator==(const Etag&) const = default;
};

struct SeenFile {
    int32_t type = 0;
    Etag etag;
    // Hex SHA-256 of the content; empty when the content behind the etag is not known (the next
    // session reads the file and reports it as changed).
    std::string hash;
    // When the etag was taken (nanoseconds since the epoch).
    int64_t checkedNs = 0;
};

// Per collection folder, per file name.
using SeenFiles = std::map<std::string, std::map<std::string, SeenFile>>;

class VdirState {
public:
    static std::unique_ptr<VdirState> Open(const std::string& path, std::string& error);
    ~VdirState();
    VdirState(const VdirState&) = delete;
    VdirState& operator=(const VdirState&) = delete;

    const std::string& Path() const { return m_path; }

    // What the device saw, and its anchors (SyncML database -> anchor); in `others`, per file
    // the latest row of any other device.
    bool Load(const std::string& device, SeenFiles& files, std::map<int32_t, std::string>& anchors,
              SeenFiles& others, std::string& error);

    // The rows of one type in one collection, to replace those stored.
    struct TypeFiles {
        std::string collection;
        int32_t type = 0;
        std::map<std::string, SeenFile> files;
    };
    // Replaces, in one transaction, the device's rows of each (collection, type) given and its
    // anchors given. False with `error` (nothing changed) on failure.
    bool Store(const std::string& device, const std::vector<TypeFiles>& types,
               const std::map<int32_t, std::string>& anchors, std::string& error);

private:
    VdirState(std::string path, sqlite3* db) : m_path(std::move(path)), m_db(db) {}
    bool Exec(const char* sql, std::string& error);

    std::string m_path;
    sqlite3* m_db;
};

}  // namespace halyard::vdir
