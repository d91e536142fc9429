// What halyard-syncml keeps between sessions, per device id, in a SQLite file of its own (mode
// 0600): the phone's copy of every item as the engine knows it (the item blob the engine asks
// for with Get, and the text the phone holds, onto which later updates are merged so that
// properties outside the item model survive on the phone), the nonce for the device's next MD5
// login, its last device information, the server's anchor per database, and per database the
// resume point of the last session the engine completed with what of it the phone has not
// taken yet (the pending items).
//
// Changes are collected in a ChangeSet and written in one transaction: the phone's changes, the
// engine's changes and the pending items once the engine's SyncDone ran, the phone's Map as it
// arrives, the anchors when the session ended well. A failed write writes nothing.
//
// The tables of a store file written before the resume points existed are kept as they are;
// the new tables are added to it.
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

// Where the engine's last completed session of a database left the phone: the client's Last
// anchor of that session, and the client's Next anchor, which the engine stored as its anchor.
// A phone that comes back with that Last anchor did not take the end of that session.
struct ResumePoint {
    std::string clientLast;
    std::string engineAnchor;
    // The server's Last anchor in that session: the one the phone still holds when it did not
    // take the session's end; and the server's Next anchor, which it holds when it did.
    std::string serverLast;
    std::string serverNext;
};

// An item the engine sent to the phone that the phone has not taken yet, in the server's
// words: the command (Add, Replace, Delete), the LUID it goes under (for an Add the server's
// own LUID, which the phone's Map names), the content as sent.
struct PendingItem {
    std::string cmd;
    int32_t objectType = 0;
    std::string luid;
    std::string mime;
    std::string text;
    Blob blob;
    // The phone answered it in the session that broke off: it is not sent again in the resumed
    // session (a phone takes each item of a session once).
    bool taken = false;
};

// The changes of one session. Later entries for the same item replace earlier ones.
struct ChangeSet {
    std::map<std::pair<int32_t, std::string>, std::optional<StoredItem>> items;  // nullopt: gone
    std::vector<int32_t> clearTypes;  // object types whose whole cache is replaced (slow sync)
    std::map<std::string, std::string> serverAnchors;  // database -> anchor
    std::optional<std::string> devInf;
    std::map<std::string, ResumePoint> resumePoints;  // database -> its resume point
    // database -> the items the phone has still to take (they replace what was pending)
    std::map<std::string, std::vector<PendingItem>> pending;
    // (database, LUID) of pending Adds that the phone has taken (mapped)
    std::vector<std::pair<std::string, std::string>> takenAdds;
    // (database, command, LUID) of pending items the phone has answered
    std::vector<std::tuple<std::string, std::string, std::string>> answered;

    bool Empty() const {
        return items.empty() && clearTypes.empty() && serverAnchors.empty() && !devInf &&
               resumePoints.empty() && pending.empty() && takenAdds.empty() &&
               answered.empty();
    }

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
    // The device's items of the types: (type, LUID), by type and LUID.
    std::vector<std::pair<int32_t, std::string>> Items(const std::string& did,
                                                       const std::vector<int32_t>& types);
    // The object type under which the device's item `luid` is stored, among `types`; 0 if none.
    int32_t TypeOf(const std::string& did, const std::vector<int32_t>& types,
                   const std::string& luid);
    std::string Nonce(const std::string& did);
    bool SetNonce(const std::string& did, const std::string& nonce);
    std::string DevInf(const std::string& did);
    std::string ServerAnchor(const std::string& did, const std::string& database);
    std::optional<ResumePoint> Resume(const std::string& did, const std::string& database);
    // The pending items of the database, in the order they were sent.
    std::vector<PendingItem> Pending(const std::string& did, const std::string& database);
    // Writes the whole change set in one transaction; false (nothing written) on failure.
    bool Commit(const std::string& did, const ChangeSet& changes);
    // Why the last Commit failed.
    const std::string& LastError() const { return m_error; }

private:
    explicit DeviceStore(sqlite3* db) : m_db(db) {}
    bool Exec(const char* sql);
    std::string Text1(const char* sql, const std::string& a, const std::string& b = {});

    sqlite3* m_db;
    std::string m_error;
};

}  // namespace halyard::syncml
