// What halyard-syncml keeps between sessions, per device id, in a SQLite file of its own (mode
// 0600): the phone's copy of every item as of the last good session (the item blob the engine
// asks for with Get, and the text the phone sent, onto which later updates are merged so that
// properties outside the item model survive on the phone), the nonce for the device's next MD5
// login, its last device information, and the server's anchor per database.
//
// Changes of a session are collected in a ChangeSet and written in one transaction when the
// session ended well; a failed session writes nothing.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Text.h"

namespace halyard::syncml {

struct StoredItem {
    int32_t objectType = 0;
    std::string luid;
    Blob blob;         // the item blob as the engine last saw the phone's copy
    std::string text;  // the object as the phone holds it
    std::string mime;  // its MIME type
};

// The changes of one session. Later entries for the same item replace earlier ones.
struct ChangeSet {
    std::map<std::pair<int32_t, std::string>, std::optional<StoredItem>> items;  // nullopt: gone
    std::vector<int32_t> clearTypes;  // object types whose whole cache is replaced (slow sync)
    std::map<std::string, std::string> serverAnchors;  // database -> anchor
    std::optional<std::string> devInf;

    void Put(StoredItem item) {
        const auto key = std::make_pair(item.objectType, item.luid);
        items[key] = std::move(item);
    }
    void Erase(int32_t type, const std::string& luid) { items[{type, luid}] = std::nullopt; }
};

class DeviceStore {
public:
    // Opens (creating when needed) the store file. nullptr with *error on failure.
    static std::unique_ptr<DeviceStore> Open(const std::string& path, std::string* error);
    ~DeviceStore();
    DeviceStore(const DeviceStore&) = delete;
    DeviceStore& operator=(const DeviceStore&) = delete;

    std::optional<StoredItem> Find(const std::string& did, int32_t type, const std::string& luid);
    // The object type under which the device's item `luid` is stored, among `types`; 0 if none.
    int32_t TypeOf(const std::string& did, const std::vector<int32_t>& types,
                   const std::string& luid);
    std::string Nonce(const std::string& did);
    bool SetNonce(const std::string& did, const std::string& nonce);
    std::string DevInf(const std::string& did);
    std::string ServerAnchor(const std::string& did, const std::string& database);
    // Writes the whole change set in one transaction; false (nothing written) on failure.
    bool Commit(const std::string& did, const ChangeSet& changes);

private:
    explicit DeviceStore(sqlite3* db) : m_db(db) {}
    bool Exec(const char* sql);
    std::string Text1(const char* sql, const std::string& a, const std::string& b = {});

    sqlite3* m_db;
};

}  // namespace halyard::syncml
