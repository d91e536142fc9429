#include "connect/JsonItemStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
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

struct StoreItem {
    int32_t type = 0;
    std::string luid;
    ChangeState state = ChangeState::New;
    std::string modified;  // UTC text, may be empty
    std::map<int32_t, std::vector<std::string>> params;
    // The content as of the last synchronisation (the device answers the engine's Get with it);
    // none for an item that was never synchronised.
    std::optional<std::map<int32_t, std::vector<std::string>>> synced;
};

struct Capability {
    int32_t count = 0;
    int32_t length = 0;
    int32_t access = CXObjectCapabilities::ACCESS_READ_WRITE;
};

struct Store {
    bool device = false;
    std::string name;
    std::string deviceId;
    std::string credentials;
    std::vector<int32_t> databases;          // SyncML database types, in order
    std::map<int32_t, std::string> anchors;  // SyncML database type -> last anchor
    std::string luidPrefix;
    int64_t nextLuid = 1;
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
        IndexNewItems();
        const auto found = m_byKey.find(Key(type, luid));
        return found != m_byKey.end() ? &items[found->second] : nullptr;
    }
    std::string NewLuid() {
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
        m_byKey.clear();
        m_usedLuids.clear();
        m_indexed = 0;
        IndexNewItems();
    }

private:
    static std::string Key(int32_t type, const std::string& luid) {
        return std::to_string(type) + ':' + luid;
    }
    void IndexNewItems() {
        for (; m_indexed < items.size(); ++m_indexed) {
            m_byKey.emplace(Key(items[m_indexed].type, items[m_indexed].luid), m_indexed);
            m_usedLuids.insert(items[m_indexed].luid);
        }
    }
    std::unordered_map<std::string, size_t> m_byKey;
    std::unordered_set<std::string> m_usedLuids;
    size_t m_indexed = 0;
};

// A fault in the store's content, at a JSON pointer ("/items/3/state").

struct FormatError {
    std::string where;
    std::string message;
};

[[noreturn]] void Fail(const std::string& where, const std::string& message) {
    throw FormatError{where.empty() ? "/" : where, message};
}

const json& Member(const json& object, const char* name, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end()) {
        Fail(where, std::string("the member \"") + name + "\" is missing");
    }
    return *it;
}

std::string TextOf(const json& value, const std::string& where) {
    if (!value.is_string()) {
        Fail(where, "a text is expected here, not " + std::string(value.type_name()));
    }
    return value.get<std::string>();
}

int32_t IntOf(const json& value, const std::string& where, int64_t low, int64_t high) {
    if (!value.is_number_integer() || value.get<int64_t>() < low || value.get<int64_t>() > high) {
        Fail(where, "an integer from " + std::to_string(low) + " to " + std::to_string(high) +
                        " is expected here");
    }
    return static_cast<int32_t>(value.get<int64_t>());
}

bool IsUtcText(const std::string& text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') {
        return false;
    }
    for (size_t i = 0; i < 15; ++i) {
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
        auto& caps = store.capabilities[*type];
        for (const auto& [key, spec] : params.items()) {
            const std::string w = typeWhere + "/" + key;
            const std::optional<int32_t> id = ParamIdOf(*type, key);
            if (!id) {
                Fail(w, "unknown parameter of " + typeName);
            }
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

std::map<int32_t, std::vector<std::string>> ReadParams(const json& value, int32_t type,
                                                       const std::string& typeName,
                                                       const std::string& where) {
    if (!value.is_object()) {
        Fail(where, "an object of parameters is expected");
    }
    std::map<int32_t, std::vector<std::string>> params;
    for (const auto& [key, values] : value.items()) {
        const std::string w = where + "/" + key;
        const std::optional<int32_t> id = ParamIdOf(type, key);
        if (!id || *id == CXObject::PARAM_UID) {
            Fail(w, id ? "the UID is the item's \"luid\"" : "unknown parameter of " + typeName);
        }
        std::vector<std::string>& list = params[*id];
        auto take = [&](const json& v, const std::string& at) {
            list.push_back(TextOf(v, at));
            if (const std::string problem = ParamValueProblem(type, *id, list.back());
                !problem.empty()) {
                Fail(at, problem);
            }
        };
        if (values.is_array()) {
            for (size_t i = 0; i < values.size(); ++i) {
                take(values[i], w + "/" + std::to_string(i));
            }
        } else {
            take(values, w);
        }
    }
    return params;
}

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
                seen[luid] = TextOf(modified, where + "/" + typeName + "/" + luid);
            }
        }
    }
}

Store ReadStore(const json& doc) {
    if (!doc.is_object()) {
        Fail("", "the store must be a JSON object");
    }
    Store store;
    const std::string side = TextOf(Member(doc, "side", ""), "/side");
    if (side != "device" && side != "pim") {
        Fail("/side", "'" + side + "' is neither \"device\" nor \"pim\"");
    }
    store.device = side == "device";
    store.name = TextOf(Member(doc, "name", ""), "/name");
    store.luidPrefix = store.device ? "D" : "P";
    static const std::set<std::string> kKnown = {
        "side",    "name",       "deviceId", "credentials",  "databases",
        "anchors", "luidPrefix", "nextLuid", "capabilities", "items"};
    for (const auto& [key, value] : doc.items()) {
        const std::string w = "/" + key;
        if (key == "peers" && !store.device) {
            ReadPeers(value, store);
        } else if (key == "homeDevice" && !store.device) {
            store.homeDevice = TextOf(value, w);
        } else if (!kKnown.count(key)) {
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
                StoreItem item = ReadItem(value[i], where);
                if (!item.synced && item.state != ChangeState::New) {
                    item.synced = item.params;  // written only where it differs
                }
                if (store.Find(item.type, item.luid) != nullptr) {
                    Fail(where + "/luid",
                         "the LUID '" + item.luid + "' is used twice for " + TypeName(item.type));
                }
                store.items.push_back(std::move(item));
            }
        }
    }
    if (store.device && store.deviceId.empty()) {
        Fail("/deviceId", "a device store needs its \"deviceId\"");
    }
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
    return store;
}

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
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // e.byte is the 1-based offset of the character where parsing stopped.
        const size_t offset = e.byte > 0 ? e.byte - 1 : 0;
        std::string what = e.what();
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

json WriteParams(int32_t type, const std::map<int32_t, std::vector<std::string>>& params) {
    json object = json::object();
    for (const auto& [id, values] : params) {
        object[ParamKeyOf(type, id)] = values.size() == 1 ? json(values[0]) : json(values);
    }
    return object;
}

json WriteItem(const StoreItem& item) {
    json j = {{"type", TypeName(item.type)}, {"luid", item.luid}, {"state", StateName(item.state)}};
    if (!item.modified.empty()) {
        j["modified"] = item.modified;
    }
    j["params"] = WriteParams(item.type, item.params);
    if (item.synced && *item.synced != item.params) {
        j["synced"] = WriteParams(item.type, *item.synced);
    }
    return j;
}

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
    for (const auto& [key, value] : store.extra.items()) {
        doc[key] = value;
    }
    return doc;
}

// Writes through a temporary file beside the store and a rename, so a failure never leaves half
// a store.
bool SaveStore(const std::string& path, const Store& store, std::string& error) {
    // Texts that are not UTF-8 (from an edit's command line) cannot be written as JSON: refused
    // before the temporary file exists.
    std::string text;
    try {
        text = WriteStore(store).dump(2) + "\n";
    } catch (const json::exception& e) {
        error = path + ": cannot be written: " + e.what();
        return false;
    }
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            error = temporary + ": cannot be written";
            std::remove(temporary.c_str());
            return false;
        }
    }
    // The new content is on the disk before the name points at it.
    const int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        error = temporary + ": cannot be written: " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        std::remove(temporary.c_str());
        return false;
    }
    close(fd);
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
    for (const auto& [id, values] : lastSynced&& item.synced ? *item.synced : item.params) {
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
    if (!x.GetLastModified(dt, true) || dt.GetStatus() != CDateTime::valid) {
        dt = CXUtils::GetCurrentUtcTime();
    }
    Text text;
    item.modified = ToUtf8(CXUtils::DateTimeToUtcText(dt, true, text));
    return item;
}

}  // namespace

struct JsonItemStore::Content {
    Store store;
};

namespace {

// What a device saw of a PIM item: its modification time and a digest (FNV-1a) of its values.
// The time alone, whole seconds, would hide a change made in the second of that device's last
// session (another phone's session in the same second, for one).
std::string SeenMark(const StoreItem& item) {
    uint64_t digest = 14695981039346656037ull;
    auto mix = [&digest](const std::string& text) {
        for (const unsigned char c : text) {
            digest = (digest ^ c) * 1099511628211ull;
        }
        digest = (digest ^ 0x1Fu) * 1099511628211ull;  // ends the text
    };
    for (const auto& [id, values] : item.params) {
        mix(std::to_string(id));
        for (const std::string& v : values) {
            mix(v);
        }
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    return item.modified + "#" + hex;
}

// Whether a device saw the item as it is now. A mark written before marks had digests is the
// modification time alone.
bool SeenAsItIs(const std::string& seen, const StoreItem& item) {
    return seen.find('#') == std::string::npos ? seen == item.modified : seen == SeenMark(item);
}

// The item's state relative to the last good session with `did`. A PIM item synchronised since
// then with another device counts as updated for `did` when `did` saw another modification time.
ItemState StateFor(const Store& store, const std::string& did, const StoreItem& item) {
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
    Store& store = m_content->store;
    StoreItem* item = store.Find(objectType, luid);
    if (verb == "add") {
        if (item != nullptr) {
            return EditResult::EXISTS;
        }
        store.items.push_back(StoreItem{objectType, luid, ChangeState::New, "", {}, std::nullopt});
        item = &store.items.back();
    } else if (item == nullptr || item->state == ChangeState::Deleted) {
        return EditResult::MISSING;
    } else if (verb == "delete") {
        item->state = ChangeState::Deleted;
    } else if (item->state != ChangeState::New) {
        item->state = ChangeState::Changed;
    }
    for (const auto& [id, value] : params) {
        if (value.empty()) {
            item->params.erase(id);
        } else {
            item->params[id] = {value};
        }
    }
    Text now;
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
    if (store.device || store.homeDevice.empty() || did == store.homeDevice) {
        return FromUtf8(store.name);
    }
    return FromUtf8(store.name + " (" + did + ")");
}

std::vector<int32_t> JsonItemStore::GetTypes() const {
    std::vector<int32_t> types;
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
    for (const auto& [id, cap] : it->second) {
        caps->SetMaxValueCount(id, cap.count);
        caps->SetMaxLength(id, cap.length);
        caps->SetAccess(id, cap.access);
    }
    return caps;
}

bool JsonItemStore::BeginSession(const Text& deviceId) {
    const Store& store = m_content->store;
    if (store.device && ToUtf8(deviceId) != store.deviceId) {
        m_error = m_path + ": the store of device " + store.deviceId + " serves no other device";
        return false;
    }
    m_snapshot = std::make_unique<Content>(*m_content);
    m_error.clear();
    return true;
}

bool JsonItemStore::ListItems(const Text& deviceId, const std::vector<int32_t>& objectTypes,
                              std::vector<ItemEntry>& items) {
    const Store& store = m_content->store;
    const std::string did = ToUtf8(deviceId);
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
    const std::string own = store.NewLuid();
    store.items.push_back(ItemFromEngine(item, own));
    luid = FromUtf8(own);
    provisional = false;
    return true;
}

ApplyResult JsonItemStore::ApplyUpdate(const Text&, const Text& luid, const CXObject& item) {
    Store& store = m_content->store;
    StoreItem updated = ItemFromEngine(item, ToUtf8(luid));
    StoreItem* existing = store.Find(item.GetType(), updated.luid);
    if (existing == nullptr) {
        store.items.push_back(std::move(updated));
        return ApplyResult::UNKNOWN;
    }
    *existing = std::move(updated);
    return ApplyResult::APPLIED;
}

ApplyResult JsonItemStore::ApplyRemove(const Text&, int32_t objectType, const Text& luid) {
    StoreItem* existing = m_content->store.Find(objectType, ToUtf8(luid));
    if (existing == nullptr) {
        return ApplyResult::UNKNOWN;
    }
    existing->state = ChangeState::Deleted;
    return ApplyResult::APPLIED;
}

bool JsonItemStore::ApplyRemoveAll(const Text&, int32_t objectType) {
    for (StoreItem& item : m_content->store.items) {
        if (item.type == objectType) {
            item.state = ChangeState::Deleted;
        }
    }
    return true;
}

Text JsonItemStore::GetAnchor(const Text&, int32_t database) const {
    const Store& store = m_content->store;
    const auto it = store.anchors.find(database);
    return store.device && it != store.anchors.end() ? FromUtf8(it->second) : Text();
}

void JsonItemStore::SetAnchor(const Text&, int32_t database, const Text& anchor) {
    if (m_content->store.device) {
        m_content->store.anchors[database] = ToUtf8(anchor);
    }
}

bool JsonItemStore::Commit(const Text& deviceId, const std::vector<int32_t>& types) {
    Store& store = m_content->store;
    const std::set<int32_t> sessionTypes(types.begin(), types.end());
    // Only the object types that took part were reported: the changes of the others wait for a
    // session that synchronises them.
    for (StoreItem& item : store.items) {
        if (item.state != ChangeState::Deleted && sessionTypes.count(item.type)) {
            item.state = ChangeState::Synced;
            item.synced = item.params;
        }
    }
    store.items.erase(std::remove_if(store.items.begin(), store.items.end(),
                                     [&sessionTypes](const StoreItem& i) {
                                         return i.state == ChangeState::Deleted &&
                                                sessionTypes.count(i.type);
                                     }),
                      store.items.end());
    store.Reindex();
    if (!store.device && store.homeDevice.empty()) {
        store.homeDevice = ToUtf8(deviceId);
    }
    if (!store.device && !sessionTypes.empty()) {
        auto& seen = store.peers[ToUtf8(deviceId)];
        for (int32_t type : sessionTypes) {
            std::map<std::string, std::string>& luids = seen[type];
            luids.clear();
            for (const StoreItem& item : store.items) {
                if (item.type == type) {
                    luids[item.luid] = SeenMark(item);
                }
            }
        }
    }
    std::string error;
    if (!SaveStore(m_path, store, error)) {
        m_error = error;
        if (m_snapshot) {
            m_content = std::move(m_snapshot);
        }
        return false;
    }
    m_snapshot.reset();
    return true;
}

void JsonItemStore::Discard(const Text&) {
    if (m_snapshot) {
        m_content = std::move(m_snapshot);
    }
}

}  // namespace halyard::connect
