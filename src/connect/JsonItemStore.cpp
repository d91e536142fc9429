/*
 * Keeps the items of a device or a PIM in a JSON file and serves engine sessions from a copy in
 * memory. LoadStore tries QuickReader on the raw text and falls back to the JSON library and
 * ReadStore, which word the faults; SaveStore writes through a temporary file and a rename.
 * BeginSession starts an undo record, the Apply methods note an item in it before its first
 * change, and Commit either reaches the disk or is taken back by Content::Restore, as Discard
 * does. Items are found through an index of positions, so code that takes items out of the list
 * has to rebuild it. The two readers must agree on what a text means, and the two writers on the
 * text they give.
 */
#include "connect/JsonItemStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "connect/ItemLabel.h"
#include "connect/ParameterNames.h"
#include "connect/SyncDatabases.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XUtils.h"

namespace halyard::connect {

namespace {

using nlohmann::json;

// --- The store ---------------------------------------------------------------------------------

enum class ChangeState { New, Changed, Deleted, Synced };

// These words are what the writers put into "state" and what both readers compare against, so a
// changed word makes stores already on disk unreadable.
const char* StateName(ChangeState state) {
    switch (state) {
        case ChangeState::New:
            return "new";
        case ChangeState::Changed:
            return "changed";
        case ChangeState::Deleted:
            return "deleted";
        case ChangeState::Synced:
            return "synced";
    }
    return "new";
}

// Parameter id -> its texts, ascending by id, in one array per item (a store holds thousands of
// items of a few parameters each).
class ParamMap {
public:
    using Entry = std::pair<int32_t, std::vector<std::string>>;

    // Iteration is read-only and runs by ascending id. SeenMark depends on that fixed order: equal
    // contents must give equal digests.
    std::vector<Entry>::const_iterator begin() const { return m_entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return m_entries.end(); }
    bool empty() const { return m_entries.empty(); }
    size_t size() const { return m_entries.size(); }
    // Gives 0 or 1, since operator[] keeps the ids unique. An id with an empty list counts as
    // present.
    size_t count(int32_t id) const {
        const auto at = LowerBound(id);
        return at != m_entries.end() && at->first == id ? 1 : 0;
    }
    // The id's texts, an empty list inserted in its place when there is none.
    std::vector<std::string>& operator[](int32_t id) {
        // The search gives a const_iterator, so its offset is used to reach the entry for writing.
        // The reference returned holds until the next insertion or erasure, which may move the
        // entries: finish with one list before asking for another id.
        const auto at = LowerBound(id);
        if (at != m_entries.end() && at->first == id) {
            return m_entries[static_cast<size_t>(at - m_entries.begin())].second;
        }
        // Inserting at the place found keeps the ids ascending, which the binary search needs.
        // With ids 3 and 9, asking for 7 inserts before the 9 and gives 3, 7, 9.
        return m_entries.emplace(at, id, std::vector<std::string>())->second;
    }
    void erase(int32_t id) {
        const auto at = LowerBound(id);
        if (at != m_entries.end() && at->first == id) {
            m_entries.erase(at);
        }
    }
    // Compares ids and texts in order, including the order of the texts of one id. As the ids are
    // sorted, the order in which they were set makes no difference.
    bool operator==(const ParamMap& other) const { return m_entries == other.m_entries; }
    bool operator!=(const ParamMap& other) const { return m_entries != other.m_entries; }

private:
    std::vector<Entry>::const_iterator LowerBound(int32_t id) const {
        // The first entry whose id is not below `id`, or end. With ids 3, 7, 9: 7 finds the 7, 8
        // finds the 9, 10 finds end. Callers must therefore compare the id found before they use
        // it.
        return std::lower_bound(m_entries.begin(), m_entries.end(), id,
                                [](const Entry& entry, int32_t key) { return entry.first < key; });
    }
    std::vector<Entry> m_entries;
};

// One item with its content now and its content at the last synchronisation, the latter in one of
// three forms: none (`synced` empty, flag false), the same as `params` (flag true), or a copy of
// its own (`synced` set). Code that changes `params` and wants to keep the old content calls
// DetachSynced first.
struct StoreItem {
    int32_t type = 0;
    std::string luid;
    // An entry without a "state" stays New and is reported as an add.
    ChangeState state = ChangeState::New;
    std::string modified;  // UTC text, may be empty
    ParamMap params;
    // The content as of the last synchronisation (the device answers the engine's Get with it);
    // none for an item that was never synchronised.
    std::optional<ParamMap> synced;
    // True when the content of the last synchronisation is `params` itself (`synced` is then
    // empty): no copy for each item that has not changed since.
    bool syncedIsParams = false;

    bool HasSynced() const { return syncedIsParams || synced.has_value(); }
    // REQUIRES: HasSynced().
    const ParamMap& Synced() const {
        return syncedIsParams ? params : *synced;
    }
    // Whether the file names the last synchronised content apart (it differs from params).
    bool SyncedDiffers() const { return !syncedIsParams && synced && *synced != params; }
    // Makes the current content the last synchronised one without copying it. An earlier copy is
    // dropped, which is why Commit hands it to the undo record first.
    void SetSyncedToParams() {
        synced.reset();
        syncedIsParams = true;
    }
    // Before params change: the last synchronised content becomes a copy of its own.
    void DetachSynced() {
        // Does nothing when there is no synchronised content or when it already stands apart, so
        // several edits in a row keep the first copy: content A synchronised, then edited to B and
        // to C, leaves `synced` at A.
        if (syncedIsParams) {
            synced = params;
            syncedIsParams = false;
        }
    }
};

// What the store can hold of one parameter: how many values, how long each may be, and the access.
// It is written as [count, length], with the access as a third number when that is not read-write.
struct Capability {
    int32_t count = 0;
    int32_t length = 0;
    int32_t access = CXObjectCapabilities::ACCESS_READ_WRITE;
};

// The whole content of a store, for both sides; `device` decides which members count. Find and
// NewLuid work from a private index of positions in `items`. Appending needs no care, but taking
// items out, reordering them or changing an item's type or LUID makes the index wrong until
// Reindex.
struct Store {
    bool device = false;
    std::string name;
    std::string deviceId;
    std::string credentials;
    // When it is empty after a device's file was read, FinishStore fills it from the capabilities.
    std::vector<int32_t> databases;          // SyncML database types, in order
    std::map<int32_t, std::string> anchors;  // SyncML database type -> last anchor
    // "D" for a device and "P" for a PIM, unless the file names another.
    std::string luidPrefix;
    // The number NewLuid tries next. It is saved with the store, so a LUID given out in a
    // committed session is not given again after its item is gone.
    int64_t nextLuid = 1;
    // A type with an entry here is a type the store keeps, even when the entry lists no parameter:
    // GetTypes and GetCapabilities go by it.
    std::map<int32_t, std::map<int32_t, Capability>> capabilities;  // type -> id -> capability
    std::vector<StoreItem> items;
    // PIM: per device id, per type, LUID -> what that device last saw (SeenMark).
    std::map<std::string, std::map<int32_t, std::map<std::string, std::string>>> peers;
    // PIM: the device it answers its own name to (the first it served well).
    std::string homeDevice;
    json extra;  // members of the file that the simulator does not use, kept as they are

    // The item of this type and LUID (the first, should there be two), found through an index
    // of the items; items appended since the last look-up are indexed first.
    StoreItem* Find(int32_t type, const std::string& luid) {
        // The pointer returned leads into `items` and is void once an item is appended or taken
        // out. Indexing here, and not at each append, lets callers use push_back on the list
        // directly.
        IndexNewItems();
        const auto found = m_byKey.find(Key(type, luid));
        return found != m_byKey.end() ? &items[found->second] : nullptr;
    }
    std::string NewLuid() {
        // Draws numbers until the LUID is free among the items of all types. With the prefix P,
        // the counter at 7 and an item P7 present, it skips P7, returns P8 and leaves the counter
        // at 9. The LUID is not entered in the index; the advanced counter keeps a second call
        // from returning it again.
        IndexNewItems();
        for (;;) {
            std::string luid = luidPrefix + std::to_string(nextLuid++);
            if (m_usedLuids.count(luid) == 0) {
                return luid;
            }
        }
    }
    // After items were taken out of the list: the index is built anew.
    void Reindex() {
        // All three are reset together: `m_indexed` at 0 makes the indexing start from the first
        // item, and old positions left in the map would win over the new ones, because emplace
        // keeps what is there.
        m_byKey.clear();
        m_usedLuids.clear();
        m_indexed = 0;
        IndexNewItems();
    }

private:
    static std::string Key(int32_t type, const std::string& luid) {
        // The number holds no ':', so the first one ends the type, and two different pairs cannot
        // give the same key whatever the LUID contains.
        return std::to_string(type) + ':' + luid;
    }
    void IndexNewItems() {
        // Goes on where the last call stopped, so a look-up after each append still indexes each
        // item once. emplace leaves an existing key alone, which makes Find return the first of
        // two equal items.
        for (; m_indexed < items.size(); ++m_indexed) {
            m_byKey.emplace(Key(items[m_indexed].type, items[m_indexed].luid), m_indexed);
            m_usedLuids.insert(items[m_indexed].luid);
        }
    }
    std::unordered_map<std::string, size_t> m_byKey;
    // LUIDs without their type, so that NewLuid also avoids one used by an item of another type.
    std::unordered_set<std::string> m_usedLuids;
    // The items before this position are indexed. It is set back to 0 when the list shrinks, or
    // items appended later would be passed over.
    size_t m_indexed = 0;
};

// A fault in the store's content, at a JSON pointer ("/items/3/state").

struct FormatError {
    std::string where;
    std::string message;
};

[[noreturn]] void Fail(const std::string& where, const std::string& message) {
    // An empty place stands for the document as a whole and is shown as "/".
    throw FormatError{where.empty() ? "/" : where, message};
}

// The reference returned leads into `object` and lasts no longer than it does.
const json& Member(const json& object, const char* name, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end()) {
        Fail(where, std::string("the member \"") + name + "\" is missing");
    }
    return *it;
}

// Refuses a number or null instead of converting it: a LUID written as 12 and not as "12" is a
// fault at its place.
std::string TextOf(const json& value, const std::string& where) {
    if (!value.is_string()) {
        Fail(where, "a text is expected here, not " + std::string(value.type_name()));
    }
    return value.get<std::string>();
}

int32_t IntOf(const json& value, const std::string& where, int64_t low, int64_t high) {
    // The value is compared as 64 bits before it is narrowed, so callers must give bounds that fit
    // 32 bits. A number written as 3.0 is a floating-point one to the library and is refused.
    if (!value.is_number_integer() || value.get<int64_t>() < low || value.get<int64_t>() > high) {
        Fail(where, "an integer from " + std::to_string(low) + " to " + std::to_string(high) +
                        " is expected here");
    }
    return static_cast<int32_t>(value.get<int64_t>());
}

// Checks the shape first and the calendar after it. "20240131T235959Z" has its 'T' at index 8, its
// 'Z' at 15 and digits elsewhere; "20241301T000000Z" has the same shape but a month 13, so the
// status of the conversion has to decide.
bool IsUtcText(const std::string& text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') {
        return false;
    }
    for (size_t i = 0; i < 15; ++i) {
        // isdigit takes the value of an unsigned char; a negative char from a byte outside ASCII
        // would be undefined behaviour.
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    CDateTime dt;
    CXUtils::UtcTextToDateTime(FromUtf8(text), dt, true);
    return dt.GetStatus() == CDateTime::valid;
}

void ReadCapabilities(const json& value, Store& store) {
    const std::string where = "/capabilities";
    if (!value.is_object()) {
        Fail(where, "an object of object types is expected");
    }
    for (const auto& [typeName, params] : value.items()) {
        const std::string typeWhere = where + "/" + typeName;
        const std::optional<int32_t> type = TypeByName(typeName);
        if (!type) {
            Fail(typeWhere, "unknown object type (XCARD, XTODO, XEVENT, XNOTE or XMAIL)");
        }
        if (!params.is_object()) {
            Fail(typeWhere, "an object of parameters is expected");
        }
        // Creates the type's entry before any parameter is read, so a type with an empty object
        // still counts as kept.
        auto& caps = store.capabilities[*type];
        for (const auto& [key, spec] : params.items()) {
            const std::string w = typeWhere + "/" + key;
            const std::optional<int32_t> id = ParamIdOf(*type, key);
            if (!id) {
                Fail(w, "unknown parameter of " + typeName);
            }
            // [1, 100] gives one value of length up to 100 with read-write access; a third number
            // from 0 to 3 sets the access.
            if (!spec.is_array() || spec.size() < 2 || spec.size() > 3) {
                Fail(w, "[max value count, max length] or [count, length, access] is expected");
            }
            Capability cap;
            cap.count = IntOf(spec[0], w + "/0", 0, 1000000);
            cap.length = IntOf(spec[1], w + "/1", 0, 100000000);
            if (spec.size() == 3) {
                cap.access = IntOf(spec[2], w + "/2", 0, 3);
            }
            caps[*id] = cap;
        }
    }
}

// Turns an object of parameter names into lists of texts by id; a value is one text or an array of
// texts. An empty array gives an id with no texts, which is kept and differs from an absent id.
// Two names of one id add to one list, a case that QuickReader leaves to this function.
ParamMap ReadParams(const json& value, int32_t type,
                                                       const std::string& typeName,
                                                       const std::string& where) {
    if (!value.is_object()) {
        Fail(where, "an object of parameters is expected");
    }
    ParamMap params;
    for (const auto& [key, values] : value.items()) {
        // The places of a fault are named only when there is one. (A lambda names the key
        // through a reference of its own: clang 14 cannot capture a structured binding.)
        const std::string& name = key;
        auto w = [&] { return where + "/" + name; };
        const std::optional<int32_t> id = ParamIdOf(type, key);
        // The item's LUID stands in the place of a UID; ItemFromEngine leaves the UID out for the
        // same reason.
        if (!id || *id == CXObject::PARAM_UID) {
            Fail(w(), id ? "the UID is the item's \"luid\"" : "unknown parameter of " + typeName);
        }
        // `list` stays valid through the reading of this name's values, since no other id is
        // inserted before the next name.
        std::vector<std::string>& list = params[*id];
        auto take = [&](const json& v, std::optional<size_t> index) {
            auto at = [&] { return index ? w() + "/" + std::to_string(*index) : w(); };
            if (!v.is_string()) {
                // TextOf throws for a value that is not a text, so the push_back below meets texts
                // only. The path to the value is put together on this branch and not for each good
                // value.
                TextOf(v, at());  // names the fault
            }
            list.push_back(v.get<std::string>());
            // The value is already in the list when it is checked; that does no harm, because Fail
            // throws and the half-filled map goes with it.
            if (const std::string problem = ParamValueProblem(type, *id, list.back());
                !problem.empty()) {
                Fail(at(), problem);
            }
        };
        if (values.is_array()) {
            for (size_t i = 0; i < values.size(); ++i) {
                take(values[i], i);
            }
        } else {
            take(values, std::nullopt);
        }
    }
    return params;
}

// Reads one entry of "items" or throws at the first fault. The type comes first because it decides
// which parameter names are valid. "type" and "luid" are required, the other members optional.
StoreItem ReadItem(const json& value, const std::string& where) {
    if (!value.is_object()) {
        Fail(where, "an item object is expected");
    }
    StoreItem item;
    const std::string typeName = TextOf(Member(value, "type", where), where + "/type");
    const std::optional<int32_t> type = TypeByName(typeName);
    if (!type) {
        Fail(where + "/type", "unknown object type '" + typeName + "'");
    }
    item.type = *type;
    item.luid = TextOf(Member(value, "luid", where), where + "/luid");
    if (item.luid.empty()) {
        Fail(where + "/luid", "the LUID is empty");
    }
    if (auto it = value.find("state"); it != value.end()) {
        const std::string state = TextOf(*it, where + "/state");
        const ChangeState states[] = {ChangeState::New, ChangeState::Changed, ChangeState::Deleted,
                                      ChangeState::Synced};
        auto match = std::find_if(std::begin(states), std::end(states),
                                  [&state](ChangeState s) { return state == StateName(s); });
        if (match == std::end(states)) {
            Fail(where + "/state", "'" + state + "' is not one of new, changed, deleted, synced");
        }
        item.state = *match;
    }
    if (auto it = value.find("modified"); it != value.end()) {
        item.modified = TextOf(*it, where + "/modified");
        if (!IsUtcText(item.modified)) {
            Fail(where + "/modified", "'" + item.modified + "' is not a UTC time YYYYMMDDThhmmssZ");
        }
    }
    if (auto it = value.find("params"); it != value.end()) {
        item.params = ReadParams(*it, item.type, typeName, where + "/params");
    }
    if (auto it = value.find("synced"); it != value.end()) {
        item.synced = ReadParams(*it, item.type, typeName, where + "/synced");
    }
    // An unknown member of the store is kept, but one of an item is a fault: StoreItem has no
    // place for it, and the next save would lose it.
    for (const auto& [key, unused] : value.items()) {
        if (key != "type" && key != "luid" && key != "state" && key != "modified" &&
            key != "params" && key != "synced") {
            Fail(where + "/" + key, "unknown member of an item");
        }
    }
    return item;
}

// "peers": {DID: {TYPE: {LUID: modification time as that device last saw it}}}.
void ReadPeers(const json& value, Store& store) {
    if (!value.is_object()) {
        Fail("/peers", "an object of device ids is expected");
    }
    for (const auto& [did, types] : value.items()) {
        const std::string where = "/peers/" + did;
        if (!types.is_object()) {
            Fail(where, "an object of object types is expected");
        }
        for (const auto& [typeName, luids] : types.items()) {
            const std::optional<int32_t> type = TypeByName(typeName);
            if (!type || !luids.is_object()) {
                Fail(where + "/" + typeName, "an object type with an object of LUIDs is expected");
            }
            auto& seen = store.peers[did][*type];
            for (const auto& [luid, modified] : luids.items()) {
                // Taken as any text: besides a bare time it may be a mark from SeenMark, a time
                // followed by '#' and 16 hexadecimal digits, which IsUtcText would refuse.
                seen[luid] = TextOf(modified, where + "/" + typeName + "/" + luid);
            }
        }
    }
}

// The store's side and name, from the members "side" and "name" (null: missing), in this order.
Store NewStore(const json* side, const json* name) {
    // Runs before the other members are read, because the side decides how "peers" and
    // "homeDevice" are taken, and because the LUID prefix set here is a default that ReadMember
    // may replace.
    Store store;
    if (side == nullptr) {
        Fail("", "the member \"side\" is missing");
    }
    const std::string sideText = TextOf(*side, "/side");
    if (sideText != "device" && sideText != "pim") {
        Fail("/side", "'" + sideText + "' is neither \"device\" nor \"pim\"");
    }
    store.device = sideText == "device";
    if (name == nullptr) {
        Fail("", "the member \"name\" is missing");
    }
    store.name = TextOf(*name, "/name");
    store.luidPrefix = store.device ? "D" : "P";
    return store;
}

// One item read: its last synchronised content, and no second item of the type and LUID.
void AddItem(Store& store, StoreItem item, const std::string& where) {
    // An entry that is not new and has no "synced" is taken to have equal contents, so the flag is
    // set and no copy made. A new item without one stays without: there is no last content of it.
    if (!item.synced && item.state != ChangeState::New) {
        item.SetSyncedToParams();  // written only where it differs
    }
    // Has to come before the push_back, or the item would find itself. The index grows with the
    // list, so the check stays cheap for thousands of items.
    if (store.Find(item.type, item.luid) != nullptr) {
        Fail(where + "/luid",
             "the LUID '" + item.luid + "' is used twice for " + TypeName(item.type));
    }
    store.items.push_back(std::move(item));
}

// One member of the file but "side" and "name".
void ReadMember(Store& store, const std::string& key, const json& value) {
    // "side" and "name" are listed so that they do not fall into `extra`; NewStore has read them
    // and no branch below takes them. "peers" and "homeDevice" are not listed, so a device store
    // that has them keeps them in `extra`.
    static const std::set<std::string> kKnown = {
        "side",    "name",       "deviceId", "credentials",  "databases",
        "anchors", "luidPrefix", "nextLuid", "capabilities", "items"};
    const std::string w = "/" + key;
    if (key == "peers" && !store.device) {
        ReadPeers(value, store);
    } else if (key == "homeDevice" && !store.device) {
        store.homeDevice = TextOf(value, w);
    } else if (!kKnown.count(key)) {
        // The first assignment turns the null `extra` into an object. WriteStore writes its
        // members back unchanged.
        store.extra[key] = value;
    } else if (key == "deviceId") {
        store.deviceId = TextOf(value, w);
    } else if (key == "credentials") {
        store.credentials = TextOf(value, w);
    } else if (key == "luidPrefix") {
        store.luidPrefix = TextOf(value, w);
    } else if (key == "nextLuid") {
        store.nextLuid = IntOf(value, w, 0, 2000000000);
    } else if (key == "capabilities") {
        ReadCapabilities(value, store);
    } else if (key == "databases") {
        if (!value.is_array()) {
            Fail(w, "a list of database names is expected");
        }
        for (size_t i = 0; i < value.size(); ++i) {
            const std::string name = TextOf(value[i], w + "/" + std::to_string(i));
            const std::optional<int32_t> db = DatabaseByName(name);
            if (!db) {
                Fail(w + "/" + std::to_string(i),
                     "'" + name + "' is not one of contacts, calendar, notes, mail");
            }
            store.databases.push_back(*db);
        }
    } else if (key == "anchors") {
        if (!value.is_object()) {
            Fail(w, "an object of database names is expected");
        }
        for (const auto& [dbName, anchor] : value.items()) {
            const std::optional<int32_t> db = DatabaseByName(dbName);
            if (!db) {
                Fail(w + "/" + dbName, "not one of contacts, calendar, notes, mail");
            }
            store.anchors[*db] = TextOf(anchor, w + "/" + dbName);
        }
    } else if (key == "items") {
        if (!value.is_array()) {
            Fail(w, "a list of items is expected");
        }
        for (size_t i = 0; i < value.size(); ++i) {
            const std::string where = w + "/" + std::to_string(i);
            AddItem(store, ReadItem(value[i], where), where);
        }
    }
}

// What every store needs once all members are read.
void FinishStore(Store& store) {
    if (store.device && store.deviceId.empty()) {
        Fail("/deviceId", "a device store needs its \"deviceId\"");
    }
    // A device that lists no databases gets those of which it keeps at least one type, in the
    // order of AllDatabases. This needs the capabilities, so it cannot be done before the last
    // member is read.
    if (store.device && store.databases.empty()) {
        for (int32_t database : AllDatabases()) {
            bool has = false;
            for (const auto& [type, caps] : store.capabilities) {
                has = has || DatabaseOfType(type) == database;
            }
            if (has) {
                store.databases.push_back(database);
            }
        }
    }
}

Store ReadStore(const json& doc) {
    if (!doc.is_object()) {
        Fail("", "the store must be a JSON object");
    }
    const auto side = doc.find("side");
    const auto name = doc.find("name");
    // Both are looked up ahead of the loop, wherever they stand in the document. A missing one is
    // passed as null, and NewStore names it.
    Store store = NewStore(side != doc.end() ? &*side : nullptr, name != doc.end() ? &*name : nullptr);
    for (const auto& [key, value] : doc.items()) {
        ReadMember(store, key, value);
    }
    FinishStore(store);
    return store;
}

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUtf8(const std::string& text) {
    // Walks the text character by character. The first byte gives the length and the range allowed
    // for the second byte, and that range is what rules out surrogates, values too high and the
    // longer overlong forms; further bytes are plain continuation bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Eight ASCII characters at a time.
        uint64_t word;
        // The mask tests the top bit of each of the eight bytes, so the byte order does not
        // matter. memcpy makes the read legal at any alignment.
        if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ull) == 0)) {
            p += 8;
            continue;
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 are left out: they would spell characters below 0x80 in two bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            // After E0 a second byte below A0 would be an overlong form. After ED one above 9F
            // would be a surrogate: ED A0 80 spells U+D800.
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            // After F0 a second byte below 90 would stay under U+10000; after F4 one above 8F
            // would pass U+10FFFF.
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The length is tested first, so p[1] is read only when the bytes of the character are
        // there.
        if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high) {
            return false;
        }
        for (size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

// --- The quick reading of a store -------------------------------------------------------------
//
// The items and a PIM's peers, nearly all of a store, read straight from the text without a
// document of the JSON library in between; every other member goes through the library. The
// quick reading takes only what it is sure to read exactly as the library and ReadStore do: a
// text with anything unusual (a duplicate name, a fault, an escape it does not know, a member of
// another kind than expected) is left to them, and they read it or name its fault as always.

struct NotQuick {};

// One cursor, `m_at`, moves over the text; a reading method starts at it and leaves it past what
// it read. A refusal is a NotQuick thrown through all levels up to LoadStore, and the half-read
// store goes with it. The text is held by reference and has to outlive the reader.
class QuickReader {
public:
    explicit QuickReader(const std::string& text) : m_text(text) {}

    // Works in two passes: the first walks the top level and notes where each member's value
    // begins and ends, the second reads the values. The second pass follows the order of the names
    // and not of the text, because ReadStore meets the members of the library's object in that
    // order.
    Store Read() {
        Space();
        if (!Take('{')) {
            throw NotQuick{};
        }
        // Members by name (the order the library gives them), each as its text.
        std::map<std::string, std::pair<size_t, size_t>> members;
        Space();
        if (!Take('}')) {
            for (;;) {
                std::string key = String();
                Colon();
                const size_t begin = m_at;
                // SkipValue moves `m_at` past the value, so the text from `begin` up to `m_at` is
                // the value alone.
                SkipValue();
                if (!members.emplace(std::move(key), std::make_pair(begin, m_at)).second) {
                    throw NotQuick{};  // the library keeps the last of two
                }
                if (Next() == '}') {
                    break;
                }
            }
        }
        // SaveStore ends the text with a line break, so blanks after the closing brace are normal;
        // anything else there is refused.
        Space();
        if (m_at != m_text.size()) {
            throw NotQuick{};
        }
        auto parsed = [&](const std::string& key) -> std::optional<json> {
            const auto found = members.find(key);
            if (found == members.end()) {
                return std::nullopt;
            }
            return Parse(found->second);
        };
        const std::optional<json> side = parsed("side");
        const std::optional<json> name = parsed("name");
        Store store = NewStore(side ? &*side : nullptr, name ? &*name : nullptr);
        for (const auto& [key, span] : members) {
            // Items and Peers read from the cursor, so it goes back to the start of the member's
            // value. Parse goes by the span and leaves the cursor alone.
            m_at = span.first;
            if (key == "items") {
                Items(store);
            } else if (key == "peers" && !store.device) {
                Peers(store);
            } else {
                ReadMember(store, key, Parse(span));
            }
        }
        FinishStore(store);
        return store;
    }

private:
    json Parse(std::pair<size_t, size_t> span) const {
        // Throws the library's exception for a bad value, an empty one included; LoadStore catches
        // it and reads the whole text again.
        return json::parse(m_text.begin() + static_cast<std::ptrdiff_t>(span.first),
                           m_text.begin() + static_cast<std::ptrdiff_t>(span.second));
    }

    void Space() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n' ||
                                        m_text[m_at] == '\r' || m_text[m_at] == '\t')) {
            ++m_at;
        }
    }
    // Moves on only when `c` is the next character. It skips no blanks, so callers use Space first
    // where blanks may stand.
    bool Take(char c) {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool Peek(char c) {
        Space();
        return m_at < m_text.size() && m_text[m_at] == c;
    }
    void Colon() {
        Space();
        if (!Take(':')) {
            throw NotQuick{};
        }
        Space();
    }
    // After a member or element: ',' (more follow) or the closing bracket, which is returned.
    char Next() {
        Space();
        if (m_at < m_text.size() && (m_text[m_at] == ',' || m_text[m_at] == '}' ||
                                     m_text[m_at] == ']')) {
            // Blanks after the character are skipped too, so the cursor stands on whatever follows
            // it.
            const char c = m_text[m_at++];
            Space();
            return c;
        }
        throw NotQuick{};
    }

    static int Hex(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        throw NotQuick{};
    }
    uint32_t Unit() {
        // One check covers all four digits, so the loop can read without looking for the end.
        // "00e9" gives 0xE9, each step multiplying by 16 and adding a digit.
        if (m_at + 4 > m_text.size()) {
            throw NotQuick{};
        }
        uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            unit = unit * 16 + static_cast<uint32_t>(Hex(m_text[m_at++]));
        }
        return unit;
    }
    // The first byte carries the length mark and the top bits, each later one six bits on top of
    // 0x80: U+1F600 gives F0 9F 98 80. `cp` must not be half of a surrogate pair; String joins or
    // refuses those before it calls.
    static void AppendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // A JSON text, unescaped; its raw bytes must be UTF-8 and hold no control character.
    std::string String() {
        Space();
        if (!Take('"')) {
            throw NotQuick{};
        }
        std::string out;
        // `run` is the start of the plain characters not yet copied. They go to `out` in one
        // append when a quote or a backslash ends the run.
        size_t run = m_at;
        for (;;) {
            // Eight bytes at a time while none of them is a quote, a backslash or a control
            // character (each test is exact for the whole word).
            while (m_at + 8 <= m_text.size()) {
                uint64_t word;
                std::memcpy(&word, m_text.data() + m_at, 8);
                constexpr uint64_t kOnes = 0x0101010101010101ull;
                constexpr uint64_t kHigh = 0x8080808080808080ull;
                // XOR turns a byte equal to the quote into 0. Subtracting 1 from a 0 byte sets its
                // top bit, and `& ~quote` drops bytes that had it set before, so a top bit remains
                // in the word just when some byte matched. The third test does the same for bytes
                // below 0x20: 0x0A - 0x20 sets the top bit, 0x41 - 0x20 = 0x21 does not, and a
                // byte such as 0xC3 is masked out by `~word`.
                const uint64_t quote = word ^ (kOnes * '"');
                const uint64_t backslash = word ^ (kOnes * '\\');
                const uint64_t special = ((quote - kOnes) & ~quote) |
                                         ((backslash - kOnes) & ~backslash) |
                                         ((word - kOnes * 0x20) & ~word);
                // The word is not passed over; the code below moves on byte by byte until it meets
                // the special one. The last bytes of the text, when fewer than eight are left, are
                // handled that way too.
                if ((special & kHigh) != 0) {
                    break;
                }
                m_at += 8;
            }
            if (m_at >= m_text.size()) {
                throw NotQuick{};
            }
            const auto c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"' || c == '\\') {
                out.append(m_text, run, m_at - run);
                ++m_at;
                if (c == '"') {
                    break;
                }
                if (m_at >= m_text.size()) {
                    throw NotQuick{};
                }
                const char e = m_text[m_at++];
                switch (e) {
                    case '"':
                    case '\\':
                    case '/':
                        out += e;
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        uint32_t cp = Unit();
                        // A low half has no meaning on its own; it is accepted below, after a high
                        // half.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            throw NotQuick{};
                        }
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (m_at + 2 > m_text.size() || m_text[m_at] != '\\' ||
                                m_text[m_at + 1] != 'u') {
                                throw NotQuick{};
                            }
                            m_at += 2;
                            const uint32_t low = Unit();
                            if (low < 0xDC00 || low > 0xDFFF) {
                                throw NotQuick{};
                            }
                            // Each half gives ten bits: D83D and DE00 make 0x10000 + (0x3D << 10)
                            // + 0x200 = 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        AppendUtf8(out, cp);
                        break;
                    }
                    default:
                        throw NotQuick{};
                }
                // The next run starts after the escape, whose own characters must not be copied.
                run = m_at;
                continue;
            }
            if (c < 0x20) {
                throw NotQuick{};
            }
            ++m_at;
        }
        // Escapes give whole characters, so what this can catch are raw bytes of the text. The
        // library refuses them as well, with a message of its own.
        if (!IsUtf8(out)) {
            throw NotQuick{};
        }
        return out;
    }
    // Past one value of any kind (the library checks it when it is parsed).
    void SkipValue() {
        // Finds the end of a value by its brackets and texts. A text goes through String, so that
        // a bracket or an escaped quote inside it is not taken for the end of something.
        Space();
        if (m_at >= m_text.size()) {
            throw NotQuick{};
        }
        const char c = m_text[m_at];
        if (c == '"') {
            String();
        } else if (c == '{' || c == '[') {
            ++m_at;
            const char close = c == '{' ? '}' : ']';
            Space();
            // An empty object or list ends here, because the loop below expects at least one
            // member.
            if (Take(close)) {
                return;
            }
            for (;;) {
                if (c == '{') {
                    String();
                    Colon();
                }
                SkipValue();
                const char next = Next();
                if (next == close) {
                    return;
                }
                if (next != ',') {
                    throw NotQuick{};
                }
            }
        } else {
            // A number, true, false or null is passed as a run of the characters these consist of.
            // The spelling is not checked: "tru" gets by here and fails when the value is read.
            while (m_at < m_text.size() &&
                   std::strchr("0123456789+-.eEtruefalsn", m_text[m_at]) != nullptr) {
                ++m_at;
            }
        }
    }

    using Params = ParamMap;
    // An object of parameters as ReadParams reads it.
    Params ParamsOf(int32_t type) {
        Params params;
        Space();
        if (!Take('{')) {
            throw NotQuick{};
        }
        Space();
        if (Take('}')) {
            return params;
        }
        for (;;) {
            const std::string key = String();
            Colon();
            const std::optional<int32_t> id = ParamIdOf(type, key);
            if (!id || *id == CXObject::PARAM_UID || params.count(*id) != 0) {
                throw NotQuick{};  // a fault, or two names of one id
            }
            std::vector<std::string>& list = params[*id];
            auto take = [&] {
                list.push_back(String());
                if (!ParamValueProblem(type, *id, list.back()).empty()) {
                    throw NotQuick{};
                }
            };
            // One text or a list of texts. An empty list leaves the id with no texts, as in
            // ReadParams.
            if (Take('[')) {
                Space();
                if (!Take(']')) {
                    for (;;) {
                        take();
                        if (Next() == ']') {
                            break;
                        }
                    }
                }
            } else {
                take();
            }
            if (Next() == '}') {
                return params;
            }
        }
    }

    // AppendItem writes the members in the order of their names, so "params" and "synced" come
    // before "type", without which a parameter name cannot be looked up. Their places are noted
    // and passed over, and they are read after the item's closing brace.
    StoreItem Item() {
        Space();
        if (!Take('{')) {
            throw NotQuick{};
        }
        std::optional<std::string> type, luid, state, modified;
        // Parameters wait for the type: they are read once it is known.
        std::optional<size_t> params, synced;
        Space();
        if (Take('}')) {
            throw NotQuick{};
        }
        for (;;) {
            const std::string key = String();
            Colon();
            auto text = [&](std::optional<std::string>& slot) {
                // A filled slot means that the name came twice.
                if (slot) {
                    throw NotQuick{};
                }
                slot = String();
            };
            auto later = [&](std::optional<size_t>& slot) {
                if (slot) {
                    throw NotQuick{};
                }
                slot = m_at;
                SkipValue();
            };
            if (key == "type") {
                text(type);
            } else if (key == "luid") {
                text(luid);
            } else if (key == "state") {
                text(state);
            } else if (key == "modified") {
                text(modified);
            } else if (key == "params") {
                later(params);
            } else if (key == "synced") {
                later(synced);
            } else {
                throw NotQuick{};
            }
            if (Next() == '}') {
                break;
            }
        }
        StoreItem item;
        const std::optional<int32_t> typeId = type ? TypeByName(*type) : std::nullopt;
        if (!typeId || !luid || luid->empty()) {
            throw NotQuick{};
        }
        item.type = *typeId;
        item.luid = std::move(*luid);
        if (state) {
            const ChangeState states[] = {ChangeState::New, ChangeState::Changed,
                                          ChangeState::Deleted, ChangeState::Synced};
            const auto match =
                std::find_if(std::begin(states), std::end(states),
                             [&state](ChangeState s) { return *state == StateName(s); });
            if (match == std::end(states)) {
                throw NotQuick{};
            }
            item.state = *match;
        }
        if (modified) {
            if (!IsUtcText(*modified)) {
                throw NotQuick{};
            }
            item.modified = std::move(*modified);
        }
        // The cursor is past the item here and goes back to read the parameters. It must return to
        // this place, or Items would look for its ',' or ']' inside the item.
        const size_t end = m_at;
        if (params) {
            m_at = *params;
            item.params = ParamsOf(item.type);
        }
        if (synced) {
            m_at = *synced;
            item.synced = ParamsOf(item.type);
        }
        m_at = end;
        return item;
    }

    void Items(Store& store) {
        Space();
        if (!Take('[')) {
            throw NotQuick{};
        }
        Space();
        if (Take(']')) {
            return;
        }
        for (;;) {
            StoreItem item = Item();
            // A repeated LUID goes to ReadStore, which reports it with the item's place. AddItem
            // can be given an empty place below, since the one fault it reports is ruled out here.
            if (store.Find(item.type, item.luid) != nullptr) {
                throw NotQuick{};
            }
            AddItem(store, std::move(item), std::string());
            if (Next() == ']') {
                return;
            }
        }
    }

    // "peers" as ReadPeers reads it.
    void Peers(Store& store) {
        // Walks one object and calls `member` for each name with the cursor on the value, which
        // `member` must read to its end. Devices, types and LUIDs are three such levels, one
        // inside the other.
        auto object = [&](auto&& member) {
            Space();
            if (!Take('{')) {
                throw NotQuick{};
            }
            Space();
            if (Take('}')) {
                return;
            }
            std::set<std::string> seen;
            for (;;) {
                std::string key = String();
                Colon();
                if (!seen.insert(key).second) {
                    throw NotQuick{};
                }
                member(key);
                if (Next() == '}') {
                    return;
                }
            }
        };
        object([&](const std::string& did) {
            std::set<int32_t> types;
            // The reference stays valid while the inner levels insert, because a std::map does not
            // move its elements.
            auto& perType = store.peers[did];
            object([&](const std::string& typeName) {
                const std::optional<int32_t> type = TypeByName(typeName);
                // Refuses a second name that leads to the same type; the set of names in `object`
                // would not notice it.
                if (!type || !types.insert(*type).second) {
                    throw NotQuick{};
                }
                auto& luids = perType[*type];
                object([&](const std::string& luid) { luids[luid] = String(); });
            });
        });
    }

    const std::string& m_text;
    size_t m_at = 0;
};

// Line and column (from 1) of a byte offset.
std::string LineAndColumn(const std::string& text, size_t offset) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Reads the store; on failure `error` names the file and the place of the fault.
std::optional<Store> LoadStore(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    try {
        // The three kinds of failure below are dropped without a message, since the quick reading
        // does not keep the places of faults. The text is then read again from its start, and the
        // message of that second reading is the one reported.
        return QuickReader(text).Read();
    } catch (const NotQuick&) {
    } catch (const FormatError&) {
    } catch (const json::exception&) {
    }
    // Read, or the fault named, by the library and ReadStore.
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // e.byte is the 1-based offset of the character where parsing stopped.
        const size_t offset = e.byte > 0 ? e.byte - 1 : 0;
        std::string what = e.what();
        // Cuts the prefix the library puts before its message. A message without these words stays
        // whole.
        if (const size_t cut = what.find("syntax error"); cut != std::string::npos) {
            what = what.substr(cut);
        }
        error = path + ": not valid JSON at " + LineAndColumn(text, offset) + " (byte " +
                std::to_string(offset) + "): " + what;
        return std::nullopt;
    }
    try {
        return ReadStore(doc);
    } catch (const FormatError& e) {
        error = path + ": at " + e.where + ": " + e.message;
        return std::nullopt;
    }
}

json WriteParams(int32_t type, const ParamMap& params) {
    json object = json::object();
    for (const auto& [id, values] : params) {
        // One value is written as a plain text, none or several as a list; both readers take
        // either form. Should two ids share a name, the later replaces the earlier, which
        // AppendParams has to match.
        object[ParamKeyOf(type, id)] = values.size() == 1 ? json(values[0]) : json(values);
    }
    return object;
}

// Gives the item as a document of the library. AppendItem must write the same members under the
// same conditions, or the two writers drift apart.
json WriteItem(const StoreItem& item) {
    json j = {{"type", TypeName(item.type)}, {"luid", item.luid}, {"state", StateName(item.state)}};
    // An empty time is left out, because both readers refuse one.
    if (!item.modified.empty()) {
        j["modified"] = item.modified;
    }
    j["params"] = WriteParams(item.type, item.params);
    if (item.SyncedDiffers()) {
        j["synced"] = WriteParams(item.type, *item.synced);
    }
    return j;
}

// Builds the document of the whole store. StoreText uses it for a store without items and peers,
// and SaveStore falls back on it for the whole store when a text is not UTF-8.
json WriteStore(const Store& store) {
    json doc = json::object();
    doc["side"] = store.device ? "device" : "pim";
    doc["name"] = store.name;
    if (store.device) {
        doc["deviceId"] = store.deviceId;
        if (!store.credentials.empty()) {
            doc["credentials"] = store.credentials;
        }
        json databases = json::array();
        for (int32_t db : store.databases) {
            databases.push_back(DatabaseName(db));
        }
        doc["databases"] = databases;
        json anchors = json::object();
        for (const auto& [db, anchor] : store.anchors) {
            anchors[DatabaseName(db)] = anchor;
        }
        doc["anchors"] = anchors;
    }
    doc["luidPrefix"] = store.luidPrefix;
    doc["nextLuid"] = store.nextLuid;
    json caps = json::object();
    for (const auto& [type, params] : store.capabilities) {
        json entry = json::object();
        for (const auto& [id, cap] : params) {
            // Two numbers stand for read-write access, the default of Capability that the reader
            // leaves in place.
            entry[ParamKeyOf(type, id)] = cap.access == CXObjectCapabilities::ACCESS_READ_WRITE
                                              ? json::array({cap.count, cap.length})
                                              : json::array({cap.count, cap.length, cap.access});
        }
        caps[TypeName(type)] = entry;
    }
    doc["capabilities"] = caps;
    json items = json::array();
    for (const StoreItem& item : store.items) {
        items.push_back(WriteItem(item));
    }
    doc["items"] = items;
    if (!store.device && !store.homeDevice.empty()) {
        doc["homeDevice"] = store.homeDevice;
    }
    if (!store.device && !store.peers.empty()) {
        json peers = json::object();
        for (const auto& [did, types] : store.peers) {
            json entry = json::object();
            for (const auto& [type, seen] : types) {
                entry[TypeName(type)] = seen;
            }
            peers[did] = entry;
        }
        doc["peers"] = peers;
    }
    // The names in `extra` are ones ReadMember had no use for, so none of them replaces a member
    // written above. A null `extra` gives no members.
    for (const auto& [key, value] : store.extra.items()) {
        doc[key] = value;
    }
    return doc;
}

// --- The file's text, written straight from the store --------------------------------------------
//
// The same text as WriteStore(store).dump(2): members in the order of their names, two blanks of
// indentation per level, texts escaped as the JSON library escapes them. Only the items, which are
// nearly all of a store, are written here; the few other members go through the library. A text
// that is not UTF-8 throws NotUtf8, and the library's own writer then reports it.

struct NotUtf8 {};


void AppendQuoted(std::string& out, const std::string& text) {
    if (!IsUtf8(text)) {
        throw NotUtf8{};
    }
    out += '"';
    // Characters written as they are go in runs; only the ones below are written escaped.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c > 0x1F && c != '"' && c != '\\') {
            continue;
        }
        // The plain characters since `run` go out in one piece, then the escape. For an a, a quote
        // and a b, the a is copied here, the escaped quote follows, and the b is copied after the
        // loop.
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default: {  // the other control characters
                static const char kHex[] = "0123456789abcdef";
                out += "\\u00";
                // Two digits are enough, since the characters that get here are below 0x20: 0x0B
                // ends as 0b after the two zeros, in lower case as the library writes it.
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

void AppendIndent(std::string& out, size_t indent) {
    out.append(indent, ' ');
}

void AppendParams(std::string& out, int32_t type,
                  const ParamMap& params, size_t indent) {
    // The names of the parameters, made once per type and id.
    static thread_local std::unordered_map<int64_t, std::string> names;
    // The library's object orders its members by name (of two ids of one name, the last).
    std::vector<std::pair<const std::string*, const std::vector<std::string>*>> byName;
    byName.reserve(params.size());
    for (const auto& [id, values] : params) {
        // The type fills the upper 32 bits and the id the lower ones. The cast to uint32_t keeps
        // the sign of a negative id from spilling into the type's half.
        const int64_t key = (static_cast<int64_t>(type) << 32) | static_cast<uint32_t>(id);
        auto found = names.find(key);
        if (found == names.end()) {
            found = names.emplace(key, ParamKeyOf(type, id)).first;
        }
        // The pointer into `names` survives later insertions: an unordered_map does not move its
        // elements when it grows.
        byName.emplace_back(&found->second, &values);
    }
    // A stable sort leaves ids of one name in ascending order, so the loop below, which drops the
    // earlier of two neighbours, keeps the last.
    std::stable_sort(byName.begin(), byName.end(),
                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
    // Written as `i + 1 < size()` because size() - 1 would wrap around for an item without
    // parameters.
    for (size_t i = 0; i + 1 < byName.size();) {
        if (*byName[i].first == *byName[i + 1].first) {
            byName.erase(byName.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    if (byName.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [namePointer, values] : byName) {
        const std::string& name = *namePointer;
        if (!first) {
            out += ",\n";
        }
        first = false;
        AppendIndent(out, indent + 2);
        AppendQuoted(out, name);
        out += ": ";
        if (values->size() == 1) {
            AppendQuoted(out, values->front());
        } else if (values->empty()) {
            out += "[]";
        } else {
            out += "[\n";
            for (size_t i = 0; i < values->size(); ++i) {
                if (i > 0) {
                    out += ",\n";
                }
                AppendIndent(out, indent + 4);
                AppendQuoted(out, (*values)[i]);
            }
            out += '\n';
            AppendIndent(out, indent + 2);
            out += ']';
        }
    }
    out += '\n';
    AppendIndent(out, indent);
    out += '}';
}

// One item as WriteItem gives it: luid, modified, params, state, synced, type.
void AppendItem(std::string& out, const StoreItem& item, size_t indent) {
    // The members are put in the order of their names by hand. A new one needs its alphabetical
    // place here, an entry in WriteItem, and a branch in both item readers, which refuse names
    // they do not know.
    const size_t inner = indent + 2;
    out += "{\n";
    AppendIndent(out, inner);
    out += "\"luid\": ";
    AppendQuoted(out, item.luid);
    out += ",\n";
    if (!item.modified.empty()) {
        AppendIndent(out, inner);
        out += "\"modified\": ";
        AppendQuoted(out, item.modified);
        out += ",\n";
    }
    AppendIndent(out, inner);
    out += "\"params\": ";
    AppendParams(out, item.type, item.params, inner);
    out += ",\n";
    AppendIndent(out, inner);
    out += "\"state\": ";
    AppendQuoted(out, StateName(item.state));
    out += ",\n";
    if (item.SyncedDiffers()) {
        AppendIndent(out, inner);
        out += "\"synced\": ";
        AppendParams(out, item.type, *item.synced, inner);
        out += ",\n";
    }
    AppendIndent(out, inner);
    out += "\"type\": ";
    AppendQuoted(out, TypeName(item.type));
    out += '\n';
    AppendIndent(out, indent);
    out += '}';
}

// An object whose members are texts, sorted by name as the library sorts them.
void AppendTextObject(std::string& out, const std::map<std::string, std::string>& members,
                      size_t indent) {
    if (members.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) {
            out += ",\n";
        }
        first = false;
        AppendIndent(out, indent + 2);
        AppendQuoted(out, key);
        out += ": ";
        AppendQuoted(out, value);
    }
    out += '\n';
    AppendIndent(out, indent);
    out += '}';
}

void AppendItems(std::string& out, const std::vector<StoreItem>& items) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ",\n";
        }
        // "items" is a top-level member, two blanks in, so its elements stand at four blanks and
        // the closing bracket at two.
        AppendIndent(out, 4);
        AppendItem(out, items[i], 4);
    }
    out += '\n';
    AppendIndent(out, 2);
    out += ']';
}

// "peers" as WriteStore gives it: per device id, per type name, LUID -> modification time.
void AppendPeers(std::string& out, const Store& store) {
    out += "{\n";
    bool firstDevice = true;
    for (const auto& [did, types] : store.peers) {
        if (!firstDevice) {
            out += ",\n";
        }
        firstDevice = false;
        AppendIndent(out, 4);
        AppendQuoted(out, did);
        out += ": ";
        // The store orders the types by number, but the text needs them by name.
        std::map<std::string, const std::map<std::string, std::string>*> byName;
        for (const auto& [type, seen] : types) {
            byName[TypeName(type)] = &seen;
        }
        if (byName.empty()) {
            out += "{}";
            continue;
        }
        out += "{\n";
        bool firstType = true;
        for (const auto& [name, seen] : byName) {
            if (!firstType) {
                out += ",\n";
            }
            firstType = false;
            AppendIndent(out, 6);
            AppendQuoted(out, name);
            out += ": ";
            AppendTextObject(out, *seen, 6);
        }
        out += '\n';
        AppendIndent(out, 4);
        out += '}';
    }
    out += '\n';
    AppendIndent(out, 2);
    out += '}';
}

std::string StoreText(const Store& store) {
    // The items and the PIM's peers, nearly all of a store, are written here; every other member
    // through the library, at the top level's depth.
    Store head;
    // The copy leaves out `items` and `peers`, so the document the library has to build stays
    // small. A new member of Store that WriteStore writes has to be copied here as well, or
    // StoreText would write its default.
    head.device = store.device;
    head.name = store.name;
    head.deviceId = store.deviceId;
    head.credentials = store.credentials;
    head.databases = store.databases;
    head.anchors = store.anchors;
    head.luidPrefix = store.luidPrefix;
    head.nextLuid = store.nextLuid;
    head.capabilities = store.capabilities;
    head.homeDevice = store.homeDevice;
    head.extra = store.extra;
    // `doc` has to outlive the calls of the functions in `members`, which hold pointers to its
    // values.
    const json doc = WriteStore(head);
    std::map<std::string, std::function<void(std::string&)>> members;
    for (const auto& [key, value] : doc.items()) {
        const json* member = &value;
        members[key] = [member](std::string& out) {
            // A JSON text holds no raw line break but those of its layout.
            for (const char c : member->dump(2)) {
                // dump lays the value out as if it stood at the left edge; two blanks after each
                // line break bring it to the depth of a top-level member.
                out += c;
                if (c == '\n') {
                    AppendIndent(out, 2);
                }
            }
        };
    }
    // Replaces the empty list that WriteStore gave for `head`. `members` is sorted by name, so the
    // entry keeps its place in the text.
    members["items"] = [&store](std::string& out) { AppendItems(out, store.items); };
    // A device store that has a "peers" in its file carries it in `extra`; that one stays as the
    // library writes it.
    if (!store.device && !store.peers.empty()) {
        members["peers"] = [&store](std::string& out) { AppendPeers(out, store); };
    }
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, write] : members) {
        if (!first) {
            out += ",\n";
        }
        first = false;
        AppendIndent(out, 2);
        AppendQuoted(out, key);
        out += ": ";
        write(out);
    }
    out += "\n}";
    return out;
}

// Writes through a temporary file beside the store and a rename, so a failure never leaves half
// a store.
bool SaveStore(const std::string& path, const Store& store, std::string& error) {
    // Texts that are not UTF-8 (from an edit's command line) cannot be written as JSON: refused
    // before the temporary file exists.
    std::string text;
    // The inner handler builds the document again so that dump throws with the library's own
    // wording; the outer one turns that into `error`.
    try {
        try {
            text = StoreText(store) + "\n";
        } catch (const NotUtf8&) {
            // The library's writer names the fault.
            text = WriteStore(store).dump(2) + "\n";
        }
    } catch (const json::exception& e) {
        error = path + ": cannot be written: " + e.what();
        return false;
    }
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // A full disk may show at the flush and not before. Without it the test below could pass
        // while part of the text is still in the buffer.
        out.flush();
        if (!out) {
            error = temporary + ": cannot be written";
            std::remove(temporary.c_str());
            return false;
        }
    }
    // The new content is on the disk before the name points at it.
    const int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    // fsync needs a descriptor, which the stream does not give, so the file is opened a second
    // time. `errno` goes into the message before close and remove can change it.
    if (fd < 0 || fsync(fd) != 0) {
        error = temporary + ": cannot be written: " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        std::remove(temporary.c_str());
        return false;
    }
    close(fd);
    // Both names lie in one directory, so the rename replaces the store in one step, and a reader
    // finds either the old content or the new. When it fails, the old file is still there.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": cannot be replaced: " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// --- Items as the item model -------------------------------------------------------------------

// The item's content (no LUID or UID); `lastSynced` takes the content of the last
// synchronisation where there is one.
std::unique_ptr<CXObject> ItemObject(const StoreItem& item, bool lastSynced) {
    std::unique_ptr<CXObject> x = CreateXObject(item.type);
    // Both choices are maps that exist already, so nothing is copied. An item without synchronised
    // content, such as one the engine has just added, is handed out as it is now.
    for (const auto& [id, values] : lastSynced && item.HasSynced() ? item.Synced() : item.params) {
        for (const std::string& value : values) {
            x->AddValue(id, FromUtf8(value));
        }
    }
    if (!item.modified.empty()) {
        CDateTime dt;
        CXUtils::UtcTextToDateTime(FromUtf8(item.modified), dt, true);
        x->SetLastModified(dt);
    }
    return x;
}

// The content of an item the engine sent, under `luid`.
StoreItem ItemFromEngine(const CXObject& x, const std::string& luid) {
    // The item starts as Synced although it has no synchronised content yet: it came from the
    // engine and must not be listed as a change of this store. Commit recognises it by HasSynced()
    // being false and sets the content then.
    StoreItem item;
    item.type = x.GetType();
    item.luid = luid;
    item.state = ChangeState::Synced;
    for (int32_t id : x.GetParameterIds()) {
        if (id == CXObject::PARAM_UID) {
            continue;
        }
        std::vector<Text> values;
        x.GetValues(id, values);
        std::vector<std::string>& list = item.params[id];
        for (const Text& v : values) {
            list.push_back(ToUtf8(v));
        }
    }
    CDateTime dt;
    // An item without a usable time gets the present one, so `modified`, which is part of the mark
    // SeenMark makes, is filled in.
    if (!x.GetLastModified(dt, true) || dt.GetStatus() != CDateTime::valid) {
        dt = CXUtils::GetCurrentUtcTime();
    }
    Text text;
    item.modified = ToUtf8(CXUtils::DateTimeToUtcText(dt, true, text));
    return item;
}

}  // namespace

// What a session changed, so that Discard (or a Commit that cannot write the file) brings back
// the content of BeginSession without a copy of the whole store: the items as they were before
// their first change, by their place at BeginSession, and the few other members.
struct SessionUndo {
    // False outside a session: the Keep methods then note nothing, and Restore does nothing.
    bool active = false;
    // The number of items at BeginSession. A place from here on belongs to an item added since,
    // which an undo drops.
    size_t itemCount = 0;
    int64_t nextLuid = 1;
    std::map<int32_t, std::string> anchors;
    std::string homeDevice;
    // Whole items by their place at BeginSession. An entry is not replaced once made, so it holds
    // the content before the first change.
    std::unordered_map<size_t, StoreItem> originals;
    // What Commit changed of an item it keeps (its state and last synchronised content), by place.
    struct Synchronised {
        size_t place;
        ChangeState state;
        std::optional<ParamMap> synced;
        bool syncedIsParams;
    };
    // Lighter than `originals`, since Commit leaves the params of a kept item alone. An item is
    // noted in one of the two, not in both.
    std::vector<Synchronised> synchronised;
    // Once Commit dropped the deleted items: the place at BeginSession of each item left (the
    // items appended in the session have places from itemCount on).
    std::optional<std::vector<size_t>> places;
    // The peer entry of the committing device before Commit replaced it.
    bool peersSaved = false;
    // Empty while `peersSaved` is set means that the device had no entry; the undo then removes
    // the one Commit made.
    std::optional<std::map<int32_t, std::map<std::string, std::string>>> peers;
    std::string peersDevice;
};

// The store together with the record that undoes a session on it. A Keep method has to run before
// the change it covers and takes the item's position in `store.items`.
struct JsonItemStore::Content {
    Store store;
    SessionUndo undo;

    // Keeps the item at `index` as it was at BeginSession, before its first change.
    void Keep(size_t index) {
        // Items added in the session need no note, as Restore drops them. Once `places` is set,
        // positions no longer match those of BeginSession, so nothing may be noted by them.
        if (undo.active && index < undo.itemCount && !undo.places &&
            undo.originals.count(index) == 0) {
            undo.originals.emplace(index, store.items[index]);
        }
    }
    // Before Commit marks the item at `index` synchronised: its state and last content.
    void KeepSynchronised(size_t index) {
        StoreItem& item = store.items[index];
        // `synced` is moved out and not copied, so the caller must set it anew at once, as Commit
        // does with SetSyncedToParams. An item already in `originals` needs nothing more: it is
        // kept there whole.
        if (undo.active && index < undo.itemCount && undo.originals.count(index) == 0) {
            undo.synchronised.push_back(
                {index, item.state, std::move(item.synced), item.syncedIsParams});
        }
    }
    // Before Commit drops the item at `index`: the item itself.
    void KeepDropped(size_t index) {
        if (undo.active && index < undo.itemCount && undo.originals.count(index) == 0) {
            // Moving is enough here, since Commit leaves this item out of the new list.
            undo.originals.emplace(index, std::move(store.items[index]));
        }
    }
    void Restore() {
        if (!undo.active) {
            return;
        }
        // Puts each surviving item back at its place of BeginSession and fills the gaps from
        // `originals`. Say Commit dropped the second of three items: `places` is {0, 2}, so the
        // second survivor goes back to place 2, and the item of place 1 comes from the record.
        std::vector<StoreItem> current = std::move(store.items);
        std::vector<StoreItem> items(undo.itemCount);
        for (size_t k = 0; k < current.size(); ++k) {
            const size_t place = undo.places ? (*undo.places)[k] : k;
            // Items added in the session have places from itemCount on and are left behind here.
            // For a changed item the original is used, not the current one.
            if (place < undo.itemCount && undo.originals.count(place) == 0) {
                items[place] = std::move(current[k]);
            }
        }
        for (auto& [place, original] : undo.originals) {
            items[place] = std::move(original);
        }
        // Has to wait until the items are back in their places, by which these changes were noted.
        for (SessionUndo::Synchronised& change : undo.synchronised) {
            StoreItem& item = items[change.place];
            item.state = change.state;
            item.synced = std::move(change.synced);
            item.syncedIsParams = change.syncedIsParams;
        }
        store.items = std::move(items);
        // The numbers drawn in the undone session are free again, as their items are gone.
        store.nextLuid = undo.nextLuid;
        store.anchors = std::move(undo.anchors);
        store.homeDevice = std::move(undo.homeDevice);
        if (undo.peersSaved) {
            if (undo.peers) {
                store.peers[undo.peersDevice] = std::move(*undo.peers);
            } else {
                store.peers.erase(undo.peersDevice);
            }
        }
        // Ends the session, so a second Restore, such as a Discard after a failed Commit, does
        // nothing.
        undo = SessionUndo();
        // The list was put together anew, so the positions in the index no longer fit.
        store.Reindex();
    }
};

namespace {

// What a device saw of a PIM item: its modification time and a digest (FNV-1a) of its values.
// The time alone, whole seconds, would hide a change made in the second of that device's last
// session (another phone's session in the same second, for one).
std::string SeenMark(const StoreItem& item) {
    // The 64-bit start value of FNV-1a. Each byte is XORed in, and the product with the FNV prime
    // wraps at 64 bits, which unsigned arithmetic allows.
    uint64_t digest = 14695981039346656037ull;
    auto mix = [&digest](const std::string& text) {
        for (const unsigned char c : text) {
            digest = (digest ^ c) * 1099511628211ull;
        }
        // Without this mark between the texts, the values "ab", "c" and the values "a", "bc" would
        // give one digest.
        digest = (digest ^ 0x1Fu) * 1099511628211ull;  // ends the text
    };
    for (const auto& [id, values] : item.params) {
        mix(std::to_string(id));
        for (const std::string& v : values) {
            mix(v);
        }
    }
    char hex[17];
    // Sixteen digits, with leading zeros where needed, and the closing null fill the 17
    // characters.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    return item.modified + "#" + hex;
}

// Whether a device saw the item as it is now. A mark written before marks had digests is the
// modification time alone.
bool SeenAsItIs(const std::string& seen, const StoreItem& item) {
    // A modification time holds no '#', so its absence tells an old mark. Such a mark is compared
    // by the time alone until the device's next Commit of the type writes a new one.
    return seen.find('#') == std::string::npos ? seen == item.modified : seen == SeenMark(item);
}

// The item's state relative to the last good session with `did`. A PIM item synchronised since
// then with another device counts as updated for `did` when `did` saw another modification time.
ItemState StateFor(const Store& store, const std::string& did, const StoreItem& item) {
    // A state other than Synced is pending for all devices alike and is answered at once; a Synced
    // item of a PIM is compared with the device's own mark. Say phones A and B share a PIM: B's
    // session changes an item and Commit makes it Synced, but A's mark still has the earlier time
    // or digest, so A gets UPDATED.
    switch (item.state) {
        case ChangeState::New:
            return ItemState::ADDED;
        case ChangeState::Changed:
            return ItemState::UPDATED;
        case ChangeState::Deleted:
            return ItemState::DELETED;
        case ChangeState::Synced:
            break;
    }
    if (!store.device) {
        const auto peer = store.peers.find(did);
        if (peer != store.peers.end()) {
            const auto type = peer->second.find(item.type);
            if (type != peer->second.end()) {
                const auto seen = type->second.find(item.luid);
                if (seen != type->second.end() && !SeenAsItIs(seen->second, item)) {
                    return ItemState::UPDATED;
                }
            }
        }
    }
    return ItemState::UNCHANGED;
}

}  // namespace

std::unique_ptr<JsonItemStore> JsonItemStore::Load(const std::string& path, std::string& error) {
    // No object is made from a faulty file: the result is null and `error` has the reason.
    std::optional<Store> store = LoadStore(path, error);
    if (!store) {
        return nullptr;
    }
    auto content = std::make_unique<Content>();
    content->store = std::move(*store);
    return std::unique_ptr<JsonItemStore>(new JsonItemStore(path, std::move(content)));
}

JsonItemStore::JsonItemStore(std::string path, std::unique_ptr<Content> content)
    : m_path(std::move(path)), m_content(std::move(content)) {}

// Defined here, where Content is complete, because the unique_ptr needs its full type to delete
// it.
JsonItemStore::~JsonItemStore() = default;

bool JsonItemStore::IsDevice() const {
    return m_content->store.device;
}

Text JsonItemStore::GetDeviceId() const {
    return FromUtf8(m_content->store.deviceId);
}

Text JsonItemStore::GetCredentials() const {
    return FromUtf8(m_content->store.credentials);
}

std::vector<int32_t> JsonItemStore::GetDatabases() const {
    return m_content->store.databases;
}

std::string JsonItemStore::ShowText() const {
    const Store& store = m_content->store;
    std::string text = (store.device ? "device " + store.deviceId : "pim " + store.name) + ": " +
                       std::to_string(store.items.size()) + " item(s)\n";
    for (const StoreItem& item : store.items) {
        std::string type = TypeName(item.type);
        // Pads short names so that the columns line up; the max keeps a longer name whole, where a
        // plain resize would cut it. The state names have at most seven letters, so the fixed 8
        // further down cuts none.
        type.resize(std::max<size_t>(type.size(), 7), ' ');
        std::string luid = item.luid;
        luid.resize(std::max<size_t>(luid.size(), 10), ' ');
        std::string state = StateName(item.state);
        state.resize(8, ' ');
        text += "  " + type + " " + luid + " " + state + " " + ItemLabel(*ItemObject(item, false)) +
                "\n";
    }
    return text;
}

size_t JsonItemStore::GetItemCount() const {
    return m_content->store.items.size();
}

JsonItemStore::EditResult JsonItemStore::Edit(
    const std::string& verb, int32_t objectType, const std::string& luid,
    const std::vector<std::pair<int32_t, std::string>>& params, std::string* label) {
    // Changes the store in memory; writing it is left to Save. A verb other than "add" and
    // "delete" is taken as a change of the item.
    Store& store = m_content->store;
    StoreItem* item = store.Find(objectType, luid);
    if (verb == "add") {
        if (item != nullptr) {
            return EditResult::EXISTS;
        }
        store.items.push_back(StoreItem{objectType, luid, ChangeState::New, "", {}, std::nullopt});
        // `item` was null until now. The pointer is taken after the push_back, which may have
        // moved the whole list.
        item = &store.items.back();
    } else if (item == nullptr || item->state == ChangeState::Deleted) {
        // A deleted item stays in the list until a Commit but counts as missing for a change or a
        // second deletion.
        return EditResult::MISSING;
    } else if (verb == "delete") {
        item->state = ChangeState::Deleted;
    } else if (item->state != ChangeState::New) {
        // An item that is still New stays so when it is changed: it has yet to go out as an add,
        // and an update would name an item the other side does not know.
        item->state = ChangeState::Changed;
    }
    if (!params.empty()) {
        // Has to come before the loop. An item unchanged since its last synchronisation has one
        // map for both contents, and editing that map directly would lose the content which
        // ReadItem hands out as LAST_SYNCED.
        item->DetachSynced();
    }
    for (const auto& [id, value] : params) {
        // An empty text removes the parameter; any other text replaces all its values with this
        // one.
        if (value.empty()) {
            item->params.erase(id);
        } else {
            item->params[id] = {value};
        }
    }
    Text now;
    // An edit that gets this far, a deletion included, counts as a modification made now.
    item->modified = ToUtf8(CXUtils::DateTimeToUtcText(CXUtils::GetCurrentUtcTime(), true, now));
    if (label != nullptr) {
        *label = ItemLabel(*ItemObject(*item, false));
    }
    return EditResult::DONE;
}

bool JsonItemStore::Save(std::string& error) {
    return SaveStore(m_path, m_content->store, error);
}

Text JsonItemStore::GetName() const {
    return FromUtf8(m_content->store.name);
}

Text JsonItemStore::GetNameFor(const Text& deviceId) const {
    const Store& store = m_content->store;
    const std::string did = ToUtf8(deviceId);
    // The plain name goes to the device in `homeDevice`, and to all devices while none is set.
    // Others get their id added: a PIM named Office answers the device phone2 with "Office
    // (phone2)".
    if (store.device || store.homeDevice.empty() || did == store.homeDevice) {
        return FromUtf8(store.name);
    }
    return FromUtf8(store.name + " (" + did + ")");
}

std::vector<int32_t> JsonItemStore::GetTypes() const {
    std::vector<int32_t> types;
    // The types come out by ascending number, as the map keeps them.
    for (const auto& [type, caps] : m_content->store.capabilities) {
        types.push_back(type);
    }
    return types;
}

std::unique_ptr<CXObjectCapabilities> JsonItemStore::GetCapabilities(int32_t objectType) const {
    const auto it = m_content->store.capabilities.find(objectType);
    if (it == m_content->store.capabilities.end()) {
        return nullptr;
    }
    auto caps = std::make_unique<CXObjectCapabilities>();
    // Parameters that the store does not list are not set and keep what a new CXObjectCapabilities
    // holds for them.
    for (const auto& [id, cap] : it->second) {
        caps->SetMaxValueCount(id, cap.count);
        caps->SetMaxLength(id, cap.length);
        caps->SetAccess(id, cap.access);
    }
    return caps;
}

bool JsonItemStore::BeginSession(const Text& deviceId) {
    const Store& store = m_content->store;
    // A refusal returns before the undo record is touched, so it opens no session.
    if (store.device && ToUtf8(deviceId) != store.deviceId) {
        m_error = m_path + ": the store of device " + store.deviceId + " serves no other device";
        return false;
    }
    SessionUndo& undo = m_content->undo;
    // Starts from an empty record, so that nothing noted earlier mixes in. Items are not copied
    // here but at their first change; `peers` is left to Commit, the one step of a session that
    // changes it.
    undo = SessionUndo();
    undo.active = true;
    undo.itemCount = store.items.size();
    undo.nextLuid = store.nextLuid;
    undo.anchors = store.anchors;
    undo.homeDevice = store.homeDevice;
    m_error.clear();
    return true;
}

bool JsonItemStore::ListItems(const Text& deviceId, const std::vector<int32_t>& objectTypes,
                              std::vector<ItemEntry>& items) {
    const Store& store = m_content->store;
    const std::string did = ToUtf8(deviceId);
    // Follows the order of the list, which Commit preserves for the items it keeps. Deleted items
    // are still in the list and so are reported.
    for (const StoreItem& item : store.items) {
        if (std::find(objectTypes.begin(), objectTypes.end(), item.type) != objectTypes.end()) {
            items.push_back({item.type, FromUtf8(item.luid), StateFor(store, did, item),
                             FromUtf8(item.modified)});
        }
    }
    return true;
}

std::unique_ptr<CXObject> JsonItemStore::ReadItem(const Text& deviceId, int32_t objectType,
                                                  const Text& luid, ItemVersion version,
                                                  ItemState* state) {
    Store& store = m_content->store;
    const StoreItem* item = store.Find(objectType, ToUtf8(luid));
    if (item == nullptr) {
        return nullptr;
    }
    if (state != nullptr) {
        *state = StateFor(store, ToUtf8(deviceId), *item);
    }
    return ItemObject(*item, version == ItemVersion::LAST_SYNCED);
}

bool JsonItemStore::ApplyAdd(const Text&, const Text&, const CXObject& item, Text& luid,
                             bool& provisional) {
    Store& store = m_content->store;
    // No Keep is needed for an add: the item lies beyond the count taken at BeginSession, and
    // Restore drops it.
    const std::string own = store.NewLuid();
    store.items.push_back(ItemFromEngine(item, own));
    luid = FromUtf8(own);
    // The LUID drawn by the store is final, so no later message has to replace it.
    provisional = false;
    return true;
}

ApplyResult JsonItemStore::ApplyUpdate(const Text&, const Text& luid, const CXObject& item) {
    Store& store = m_content->store;
    // The item is built whole from what the engine sent. Parameters that it does not name are
    // gone, and so are a pending change of the store's own and the earlier synchronised content.
    StoreItem updated = ItemFromEngine(item, ToUtf8(luid));
    StoreItem* existing = store.Find(item.GetType(), updated.luid);
    if (existing == nullptr) {
        store.items.push_back(std::move(updated));
        return ApplyResult::UNKNOWN;
    }
    // The distance from the first item is the item's position. Keep has to run before the
    // assignment overwrites the item. Type and LUID stay the same, so the index still fits.
    m_content->Keep(static_cast<size_t>(existing - store.items.data()));
    *existing = std::move(updated);
    return ApplyResult::APPLIED;
}

ApplyResult JsonItemStore::ApplyRemove(const Text&, int32_t objectType, const Text& luid) {
    StoreItem* existing = m_content->store.Find(objectType, ToUtf8(luid));
    if (existing == nullptr) {
        return ApplyResult::UNKNOWN;
    }
    m_content->Keep(static_cast<size_t>(existing - m_content->store.items.data()));
    // The item is marked and not taken out. Its content can still be read, the positions in the
    // index and the undo record stay right, and Commit removes it.
    existing->state = ChangeState::Deleted;
    return ApplyResult::APPLIED;
}

bool JsonItemStore::ApplyRemoveAll(const Text&, int32_t objectType) {
    std::vector<StoreItem>& items = m_content->store.items;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].type == objectType) {
            // Items added in this session are marked as well; Keep passes over them, since an undo
            // drops them anyway.
            m_content->Keep(i);
            items[i].state = ChangeState::Deleted;
        }
    }
    return true;
}

Text JsonItemStore::GetAnchor(const Text&, int32_t database) const {
    const Store& store = m_content->store;
    const auto it = store.anchors.find(database);
    // A PIM store answers with an empty anchor, in keeping with SetAnchor, which stores none for
    // it.
    return store.device && it != store.anchors.end() ? FromUtf8(it->second) : Text();
}

void JsonItemStore::SetAnchor(const Text&, int32_t database, const Text& anchor) {
    if (m_content->store.device) {
        m_content->store.anchors[database] = ToUtf8(anchor);
    }
}

bool JsonItemStore::Commit(const Text& deviceId, const std::vector<int32_t>& types) {
    // Works in memory first, noting what it changes in the undo record, and saves at the end, so
    // the result of SaveStore decides whether the session counts. The marks of seen items are made
    // after the deleted ones have left, because they describe the list that is saved.
    Content& content = *m_content;
    Store& store = content.store;
    const std::set<int32_t> sessionTypes(types.begin(), types.end());
    // Only the object types that took part were reported: the changes of the others wait for a
    // session that synchronises them.
    for (size_t i = 0; i < store.items.size(); ++i) {
        StoreItem& item = store.items[i];
        // Picks the items that are not yet as they should be: a state other than Synced, no
        // synchronised content (an item the engine sent), or one that differs from params. The
        // others are passed over, which keeps the undo record short.
        if (item.state != ChangeState::Deleted && sessionTypes.count(item.type) &&
            (item.state != ChangeState::Synced || !item.HasSynced() || item.SyncedDiffers())) {
            content.KeepSynchronised(i);
            item.state = ChangeState::Synced;
            item.SetSyncedToParams();
        }
    }
    // The deleted items of the session's types leave; the others keep their order.
    std::vector<size_t> places;
    std::vector<StoreItem> kept;
    kept.reserve(store.items.size());
    places.reserve(store.items.size());
    for (size_t i = 0; i < store.items.size(); ++i) {
        StoreItem& item = store.items[i];
        if (item.state == ChangeState::Deleted && sessionTypes.count(item.type)) {
            // `i` is still the item's place at BeginSession, because the new list is built aside
            // in `kept`.
            content.KeepDropped(i);
            continue;
        }
        kept.push_back(std::move(item));
        places.push_back(i);
    }
    store.items = std::move(kept);
    if (content.undo.active) {
        // From here on positions have shifted, and Restore needs this list to find where each item
        // stood.
        content.undo.places = std::move(places);
    }
    // Has to come before the next Find, since each dropped item moves the ones behind it.
    store.Reindex();
    if (!store.device && store.homeDevice.empty()) {
        // Set by the first Commit and left alone by later ones. When the save below fails, Restore
        // takes it back.
        store.homeDevice = ToUtf8(deviceId);
    }
    if (!store.device && !sessionTypes.empty()) {
        const std::string did = ToUtf8(deviceId);
        if (content.undo.active && !content.undo.peersSaved) {
            content.undo.peersSaved = true;
            content.undo.peersDevice = did;
            // The copy is taken before `store.peers[did]` below, which creates a missing entry and
            // would hide that there was none.
            const auto found = store.peers.find(did);
            if (found != store.peers.end()) {
                content.undo.peers = found->second;
            }
        }
        auto& seen = store.peers[did];
        for (int32_t type : sessionTypes) {
            std::map<std::string, std::string>& luids = seen[type];
            // The marks are built from nothing, so those of items that have left go too. Types
            // outside this session keep their old marks, and with them the updates this device has
            // yet to get.
            luids.clear();
            for (const StoreItem& item : store.items) {
                if (item.type == type) {
                    luids[item.luid] = SeenMark(item);
                }
            }
        }
    }
    std::string error;
    // On failure the file still has its earlier content, and Restore brings the memory back to
    // BeginSession. The reason is kept for LastError.
    if (!SaveStore(m_path, store, error)) {
        m_error = error;
        content.Restore();
        return false;
    }
    // Drops the record and so ends the session; a Discard that follows changes nothing.
    content.undo = SessionUndo();
    return true;
}

void JsonItemStore::Discard(const Text&) {
    // There is nothing to write here: the Apply methods and SetAnchor change the memory and not
    // the file.
    m_content->Restore();
}

}  // namespace halyard::connect
