// halyard-sim: a simulated device-side client or PIM connector that drives the engine service
// over libhalyard-client, with its items kept in a JSON store file. `halyard-sim --help`
// describes the store; docs/simulator.md has an example.
//
// As the device it runs one whole session: SyncReq per SyncML database with its anchors, its
// changes (everything in a slow sync), DoSync, SyncDone, then MapLUID for the items the engine
// added. As the PIM it attaches first and serves the engine's calls until the session's SyncDone,
// reporting its changes relative to the engine's LUID list from inside GetData. Each side writes
// its store back only when its session ended well; a store that cannot be read is refused with
// its file name and the place of the fault, and is never written.
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/HalyardClient.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XSerialization.h"
#include "toolbox/XTodo.h"
#include "toolbox/XUtils.h"

namespace halyard::sim {
namespace {

using nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr int32_t kStatusOk = 200;
constexpr int32_t kStatusItemAdded = 201;
constexpr int32_t kStatusNotFound = 404;
constexpr int32_t kStatusSlowSyncRequired = 508;
constexpr int32_t kStatusNoSync = 801;
const Text kSlowSync = u"201";
const Text kFastSync = u"200";

const char kUsage[] =
    R"(usage: halyard-sim [--bus-address ADDRESS] [--ready-file PATH] [--wait SECONDS] STORE.json
       halyard-sim show STORE.json
       halyard-sim edit STORE.json add|update|delete TYPE LUID [PARAMETER=VALUE...]

Plays the device side or the PIM side of a synchronisation against the Halyard engine service,
with the side's items kept in the JSON file STORE.json ("side" says which side it plays).

  device  runs one session: SyncReq for each of its SyncML databases (slow when it has no
          anchor yet or the engine demands one), Add/Update/Remove of its changes (all its items
          in a slow sync), DoSync, SyncDone, then MapLUID for every item the engine added to it
  pim     attaches to the engine and waits (up to --wait seconds, default 120) for a device's
          session; serves AddDeviceId, SyncReq, GetDeviceName, GetCapabilities, GetData (it
          reports its changes relative to the engine's LUID list, deletions included, then
          calls DoSync), Get, Add/Update/Remove, and on SyncDone calls MapLUID for the items it
          was given and SyncDone

  --bus-address ADDRESS  the message bus of the service (default: the session bus)
  --ready-file PATH      pim: write this file once attached, so a device may start
  --wait SECONDS         pim: how long to wait for the session to end
  --help                 this text

"show" lists the store's items. "edit" makes one change as a user of that side would: "add" a
new item, "update" parameters (PARAMETER= with nothing after it removes one; the item becomes
"changed" unless it is new) or "delete" it; the modification time becomes now.

What each side sends and receives is printed on standard output. The store is written back
(through a temporary file and a rename) only when the session ended well: then every reported
change is "synced", deleted items are gone, received items are in, and the device's anchors
move on; items of object types the session did not synchronise keep their states. Exit code 0 on success, 1 on failure (store unchanged), 2 for a bad command line.

Store format (one JSON object):
  "side"         "device" or "pim"                                              (required)
  "name"         device: its display name; pim: the name it answers to GetDeviceName, which
                 keys the PIM's mapping rows                                    (required)
  "deviceId"     device: the DID it sends in SyncReq                    (required for a device)
  "credentials"  device: the credentials text of SyncReq                 (optional, default "")
  "databases"    device: SyncML databases to synchronise, in order, of "contacts" (XCARD),
                 "calendar" (XTODO and XEVENT), "notes" (XNOTE), "mail" (XMAIL)
                 (optional; default: those of the types in "capabilities")
  "anchors"      device: the last anchor per database, {"contacts": "3", ...}; a database
                 without one starts with a slow sync; the next anchor is the last plus one
  "luidPrefix"   text in front of the LUIDs this side gives new items (default "D" / "P")
  "nextLuid"     number of the next such LUID (default 1; existing LUIDs are skipped)
  "capabilities" per object type ("XCARD", "XTODO", "XEVENT", "XNOTE", "XMAIL") the parameters
                 the side keeps: {"XCARD": {"NAME_GIVEN": [1, 50], "NOTE": [1, 500, 3]}} as
                 [max value count, max length] or [count, length, access] (access 3 = read and
                 write, the default). A PIM refuses (801) a type it has no entry for.
  "items"        list of items:
      "type"      "XCARD", "XTODO", "XEVENT", "XNOTE" or "XMAIL"                (required)
      "luid"      this side's identifier of the item, unique per type          (required)
      "state"     "new", "changed", "deleted" or "synced"                      (default "new")
      "modified"  last modification, UTC "YYYYMMDDThhmmssZ"                    (optional)
      "synced"    the parameters as of the last synchronisation, where they differ from
                  "params" (written by the simulator; a device answers the engine's Get with them)
      "params"    parameter name (or decimal id) -> text or list of texts, for example
                  {"NAME_GIVEN": "Ann", "NAME_FAMILY": "Lee", "CELL_PHONE": "+44 7700 900123"};
                  the names are the item model's parameter constants without "PARAM_":
                  XCARD NAME_FAMILY, NAME_GIVEN, HOME_PHONE, CELL_PHONE, INTERNET_EMAIL, ORG_NAME,
                  ...; XEVENT and XTODO SUMMARY, DESCRIPTION, RRULE, CATEGORIES, PRIORITY, ...;
                  XEVENT TIME_START, TIME_END, LOCATION; XTODO TIME_DUE, TIME_COMPLETED,
                  TIME_START; XNOTE NOTE; XMAIL SUBJECT, FROM_ADDR, ...; dates as UTC texts
)";

// --- Parameter names ---------------------------------------------------------------------------

struct ParamName {
    const char* name;
    int32_t id;
};

const ParamName kCommonParams[] = {
    {"LAST_MODIFIED", CXObject::PARAM_LAST_MODIFIED},
    {"VERSION", CXObject::PARAM_VERSION},
};
const ParamName kCardParams[] = {
    {"NAME_FORMATTED", CXCard::PARAM_NAME_FORMATTED},
    {"NAME_FAMILY", CXCard::PARAM_NAME_FAMILY},
    {"NAME_GIVEN", CXCard::PARAM_NAME_GIVEN},
    {"NAME_ADDITIONAL", CXCard::PARAM_NAME_ADDITIONAL},
    {"NAME_PREFIX", CXCard::PARAM_NAME_PREFIX},
    {"NAME_SUFFIX", CXCard::PARAM_NAME_SUFFIX},
    {"BIRTHDAY", CXCard::PARAM_BIRTHDAY},
    {"HOME_ADDR_POST_OFFICE", CXCard::PARAM_HOME_ADDR_POST_OFFICE},
    {"HOME_ADDR_EXTENDED", CXCard::PARAM_HOME_ADDR_EXTENDED},
    {"HOME_ADDR_STREET", CXCard::PARAM_HOME_ADDR_STREET},
    {"HOME_ADDR_LOCALITY", CXCard::PARAM_HOME_ADDR_LOCALITY},
    {"HOME_ADDR_REGION", CXCard::PARAM_HOME_ADDR_REGION},
    {"HOME_ADDR_POSTAL_CODE", CXCard::PARAM_HOME_ADDR_POSTAL_CODE},
    {"HOME_ADDR_COUNTRY", CXCard::PARAM_HOME_ADDR_COUNTRY},
    {"WORK_ADDR_POST_OFFICE", CXCard::PARAM_WORK_ADDR_POST_OFFICE},
    {"WORK_ADDR_EXTENDED", CXCard::PARAM_WORK_ADDR_EXTENDED},
    {"WORK_ADDR_STREET", CXCard::PARAM_WORK_ADDR_STREET},
    {"WORK_ADDR_LOCALITY", CXCard::PARAM_WORK_ADDR_LOCALITY},
    {"WORK_ADDR_REGION", CXCard::PARAM_WORK_ADDR_REGION},
    {"WORK_ADDR_POSTAL_CODE", CXCard::PARAM_WORK_ADDR_POSTAL_CODE},
    {"WORK_ADDR_COUNTRY", CXCard::PARAM_WORK_ADDR_COUNTRY},
    {"HOME_PHONE", CXCard::PARAM_HOME_PHONE},
    {"HOME_FAX", CXCard::PARAM_HOME_FAX},
    {"WORK_PHONE", CXCard::PARAM_WORK_PHONE},
    {"WORK_FAX", CXCard::PARAM_WORK_FAX},
    {"CELL_PHONE", CXCard::PARAM_CELL_PHONE},
    {"PAGER", CXCard::PARAM_PAGER},
    {"INTERNET_EMAIL", CXCard::PARAM_INTERNET_EMAIL},
    {"X400_EMAIL", CXCard::PARAM_X400_EMAIL},
    {"TITLE", CXCard::PARAM_TITLE},
    {"ROLE", CXCard::PARAM_ROLE},
    {"ORG_NAME", CXCard::PARAM_ORG_NAME},
    {"ORG_UNIT", CXCard::PARAM_ORG_UNIT},
    {"COMMENT", CXCard::PARAM_COMMENT},
    {"URL", CXCard::PARAM_URL},
    {"OTHER_PHONE", CXCard::PARAM_OTHER_PHONE},
    {"YOMI_FIRST_NAME", CXCard::PARAM_YOMI_FIRST_NAME},
    {"YOMI_LAST_NAME", CXCard::PARAM_YOMI_LAST_NAME},
    {"GEO", CXCard::PARAM_GEO},
    {"ACCURACY", CXCard::PARAM_ACCURACY},
    {"GEODETIC_DATUM", CXCard::PARAM_GEODETIC_DATUM},
    {"WIRELESS_VILLAGE_ID", CXCard::PARAM_WIRELESS_VILLAGE_ID},
};
const ParamName kCalendarParams[] = {
    {"DESCRIPTION", CXCalendar::PARAM_DESCRIPTION},
    {"PRIORITY", CXCalendar::PARAM_PRIORITY},
    {"STATUS", CXCalendar::PARAM_STATUS},
    {"SUMMARY", CXCalendar::PARAM_SUMMARY},
    {"CATEGORIES", CXCalendar::PARAM_CATEGORIES},
    {"TIME_REMINDER", CXCalendar::PARAM_TIME_REMINDER},
    {"ATTENDEE_ADDR", CXCalendar::PARAM_ATTENDEE_ADDR},
    {"ATTENDEE_NAME", CXCalendar::PARAM_ATTENDEE_NAME},
    {"ATTENDEE_EXPECTED", CXCalendar::PARAM_ATTENDEE_EXPECTED},
    {"ATTENDEE_ROLE", CXCalendar::PARAM_ATTENDEE_ROLE},
    {"ATTENDEE_STATUS", CXCalendar::PARAM_ATTENDEE_STATUS},
    {"ATTENDEE_RSVP", CXCalendar::PARAM_ATTENDEE_RSVP},
    {"RRULE", CXCalendar::PARAM_RRULE},
    {"EXDATES", CXCalendar::PARAM_EXDATES},
    {"EXRULE", CXCalendar::PARAM_EXRULE},
    {"RDATES", CXCalendar::PARAM_RDATES},
    {"OBJECT_TYPE", CXCalendar::PARAM_OBJECT_TYPE},
    {"CREATION_DATE", CXCalendar::PARAM_CREATION_DATE},
    {"CLASSIFICATION", CXCalendar::PARAM_CLASSIFICATION},
};
const ParamName kTodoParams[] = {
    {"TIME_COMPLETED", CXTodo::PARAM_TIME_COMPLETED},
    {"TIME_DUE", CXTodo::PARAM_TIME_DUE},
    {"TIME_START", CXTodo::PARAM_TIME_START},
};
const ParamName kEventParams[] = {
    {"TIME_START", CXEvent::PARAM_TIME_START},
    {"TIME_END", CXEvent::PARAM_TIME_END},
    {"LOCATION", CXEvent::PARAM_LOCATION},
};
const ParamName kNoteParams[] = {
    {"NOTE", CXNote::PARAM_NOTE},
    {"CREATION_DATE", CXNote::PARAM_CREATION_DATE},
};
const ParamName kMailParams[] = {
    {"FROM_NAME", CXMail::PARAM_FROM_NAME},
    {"FROM_ADDR", CXMail::PARAM_FROM_ADDR},
    {"TO_NAME", CXMail::PARAM_TO_NAME},
    {"TO_ADDR", CXMail::PARAM_TO_ADDR},
    {"CC_NAME", CXMail::PARAM_CC_NAME},
    {"CC_ADDR", CXMail::PARAM_CC_ADDR},
    {"BCC_NAME", CXMail::PARAM_BCC_NAME},
    {"BCC_ADDR", CXMail::PARAM_BCC_ADDR},
    {"REPLY_TO_NAME", CXMail::PARAM_REPLY_TO_NAME},
    {"REPLY_TO_ADDR", CXMail::PARAM_REPLY_TO_ADDR},
    {"RECEIPT_TO_NAME", CXMail::PARAM_RECEIPT_TO_NAME},
    {"RECEIPT_TO_ADDR", CXMail::PARAM_RECEIPT_TO_ADDR},
    {"SUBJECT", CXMail::PARAM_SUBJECT},
    {"PRIORITY", CXMail::PARAM_PRIORITY},
    {"MIME_VERSION", CXMail::PARAM_MIME_VERSION},
    {"CONTENT_TYPE", CXMail::PARAM_CONTENT_TYPE},
    {"CONTENT", CXMail::PARAM_CONTENT},
    {"ATTACHMENT_TYPE", CXMail::PARAM_ATTACHMENT_TYPE},
    {"ATTACHMENT_CHARSET", CXMail::PARAM_ATTACHMENT_CHARSET},
    {"ATTACHMENT_FILENAME", CXMail::PARAM_ATTACHMENT_FILENAME},
    {"ATTACHMENT_CONTENT", CXMail::PARAM_ATTACHMENT_CONTENT},
    {"PARENT_FOLDER", CXMail::PARAM_PARENT_FOLDER},
    {"IS_READ", CXMail::PARAM_IS_READ},
    {"MSG_ID", CXMail::PARAM_MSG_ID},
    {"DATE", CXMail::PARAM_DATE},
};

struct TypeInfo {
    int32_t type;
    const char* name;
    int32_t smlType;  // the SyncML database that holds it
};
constexpr TypeInfo kTypes[] = {
    {XCARD, "XCARD", 101}, {XTODO, "XTODO", 102}, {XEVENT, "XEVENT", 102},
    {XNOTE, "XNOTE", 103}, {XMAIL, "XMAIL", 104},
};

struct DatabaseInfo {
    int32_t smlType;
    const char* name;
};
constexpr DatabaseInfo kDatabases[] = {
    {101, "contacts"}, {102, "calendar"}, {103, "notes"}, {104, "mail"}};

const TypeInfo* FindType(int32_t type) {
    for (const TypeInfo& t : kTypes) {
        if (t.type == type) {
            return &t;
        }
    }
    return nullptr;
}

const TypeInfo* FindTypeByName(const std::string& name) {
    for (const TypeInfo& t : kTypes) {
        if (name == t.name) {
            return &t;
        }
    }
    return nullptr;
}

std::string TypeName(int32_t type) {
    const TypeInfo* t = FindType(type);
    return t ? t->name : std::to_string(type);
}

const char* DatabaseName(int32_t smlType) {
    for (const DatabaseInfo& d : kDatabases) {
        if (d.smlType == smlType) {
            return d.name;
        }
    }
    return "?";
}

std::optional<int32_t> DatabaseByName(const std::string& name) {
    for (const DatabaseInfo& d : kDatabases) {
        if (name == d.name) {
            return d.smlType;
        }
    }
    return std::nullopt;
}

// The parameter tables that apply to items of a type, most specific first.
std::vector<std::pair<const ParamName*, size_t>> ParamTables(int32_t type) {
    std::vector<std::pair<const ParamName*, size_t>> tables;
    auto add = [&tables](const auto& table) { tables.emplace_back(table, std::size(table)); };
    switch (type) {
        case XCARD:
            add(kCardParams);
            break;
        case XTODO:
            add(kTodoParams);
            add(kCalendarParams);
            break;
        case XEVENT:
            add(kEventParams);
            add(kCalendarParams);
            break;
        case XNOTE:
            add(kNoteParams);
            break;
        case XMAIL:
            add(kMailParams);
            break;
        default:
            break;
    }
    add(kCommonParams);
    return tables;
}

// The id that a store key names for the type: a parameter name or a decimal id.
std::optional<int32_t> ParamIdOf(int32_t type, const std::string& key) {
    if (!key.empty() && key.size() < 10 &&
        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::stoi(key);
    }
    for (const auto& [table, size] : ParamTables(type)) {
        for (size_t i = 0; i < size; ++i) {
            if (key == table[i].name) {
                return table[i].id;
            }
        }
    }
    return std::nullopt;
}

std::string ParamKeyOf(int32_t type, int32_t id) {
    for (const auto& [table, size] : ParamTables(type)) {
        for (size_t i = 0; i < size; ++i) {
            if (table[i].id == id) {
                return table[i].name;
            }
        }
    }
    return std::to_string(id);
}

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
        const TypeInfo* type = FindTypeByName(typeName);
        if (type == nullptr) {
            Fail(typeWhere, "unknown object type (XCARD, XTODO, XEVENT, XNOTE or XMAIL)");
        }
        if (!params.is_object()) {
            Fail(typeWhere, "an object of parameters is expected");
        }
        auto& caps = store.capabilities[type->type];
        for (const auto& [key, spec] : params.items()) {
            const std::string w = typeWhere + "/" + key;
            const std::optional<int32_t> id = ParamIdOf(type->type, key);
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
        if (values.is_array()) {
            for (size_t i = 0; i < values.size(); ++i) {
                list.push_back(TextOf(values[i], w + "/" + std::to_string(i)));
            }
        } else {
            list.push_back(TextOf(values, w));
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
    const TypeInfo* type = FindTypeByName(typeName);
    if (type == nullptr) {
        Fail(where + "/type", "unknown object type '" + typeName + "'");
    }
    item.type = type->type;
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
        if (!kKnown.count(key)) {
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
        for (const DatabaseInfo& d : kDatabases) {
            bool has = false;
            for (const auto& [type, caps] : store.capabilities) {
                has = has || FindType(type)->smlType == d.smlType;
            }
            if (has) {
                store.databases.push_back(d.smlType);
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

// --- Items and blobs ---------------------------------------------------------------------------

// The item's blob; `lastSynced` takes the content of the last synchronisation where there is one.
Blob ItemBlob(const StoreItem& item, bool device, bool lastSynced = false) {
    std::unique_ptr<CXObject> x = CreateXObject(item.type);
    x->SetUID(FromUtf8(item.luid));
    if (device) {
        x->SetDeviceLuid(FromUtf8(item.luid));
        x->SetOrigin(XORIGIN_DEVICE);
    } else {
        x->SetPimLuid(FromUtf8(item.luid));
        x->SetOrigin(XORIGIN_PIM);
    }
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
    Blob blob;
    DoSerialize(*x, blob);
    return blob;
}

// The content of an item the engine sent, under `luid`.
StoreItem ItemFromEngine(CXObject& x, const std::string& luid) {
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

std::string First(const StoreItem& item, int32_t id) {
    auto it = item.params.find(id);
    return it == item.params.end() || it->second.empty() ? std::string() : it->second[0];
}

// A short label for the report: the name of a contact, the summary of an event or task.
std::string Label(const StoreItem& item) {
    std::string label;
    switch (item.type) {
        case XCARD:
            label = First(item, CXCard::PARAM_NAME_FORMATTED);
            if (label.empty()) {
                label = First(item, CXCard::PARAM_NAME_GIVEN);
                const std::string family = First(item, CXCard::PARAM_NAME_FAMILY);
                label += (label.empty() || family.empty() ? "" : " ") + family;
            }
            break;
        case XTODO:
        case XEVENT:
            label = First(item, CXCalendar::PARAM_SUMMARY);
            if (!First(item, CXCalendar::PARAM_RRULE).empty()) {
                label += " (recurring)";
            }
            if (item.type == XTODO && !First(item, CXTodo::PARAM_TIME_COMPLETED).empty()) {
                label += " (completed)";
            }
            break;
        case XNOTE:
            label = First(item, CXNote::PARAM_NOTE).substr(0, 40);
            break;
        case XMAIL:
            label = First(item, CXMail::PARAM_SUBJECT);
            break;
        default:
            break;
    }
    return "\"" + label + "\"";
}

// --- The report on standard output ----------------------------------------------------------

class Report {
public:
    explicit Report(std::string side) : m_side(std::move(side)) {}
    void Line(const std::string& text) { std::cout << "[" << m_side << "] " << text << std::endl; }
    void Sent(const std::string& text) {
        ++m_sent;
        Line("  sent      " + text);
    }
    void Received(const std::string& text) {
        ++m_received;
        Line("  received  " + text);
    }
    int SentCount() const { return m_sent; }
    int ReceivedCount() const { return m_received; }

private:
    std::string m_side;
    int m_sent = 0;
    int m_received = 0;
};

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
    return text;
}

// --- The two sides -------------------------------------------------------------------------

// What both sides share: the store, the engine object, the report and the answers to the
// engine's calls that do not depend on the side.
class Side : public ISyncDevice2 {
public:
    Side(Store store, std::string storePath)
        : m_store(std::move(store)),
          m_storePath(std::move(storePath)),
          m_report(m_store.device ? "device " + m_store.deviceId : "pim " + m_store.name) {}

    // Connects, creates the SyncEngine object and advises this side as its sink.
    bool Attach(const std::string& busAddress, const std::shared_ptr<ISyncDevice2>& self) {
        std::unique_ptr<client::CHalyardClient> client;
        HRESULT hr = client::CHalyardClient::Connect(busAddress, &client);
        if (FAILED(hr)) {
            return Failed("cannot connect to the message bus (" + Hex(hr) + ")");
        }
        m_client = std::move(client);
        hr = m_client->CreateSyncEngine(&m_engine);
        if (FAILED(hr)) {
            return Failed("cannot create the engine's SyncEngine object (" + Hex(hr) +
                          "); is the service registered (halyardctl register)?");
        }
        uint32_t cookie = 0;
        hr = m_engine->Advise(self, &cookie);
        if (FAILED(hr)) {
            return Failed("Advise failed (" + Hex(hr) + ")");
        }
        return true;
    }

    bool Failed(const std::string& message) {
        m_failed = true;
        m_report.Line("error: " + message);
        return false;
    }

    // Writes the store when the session ended well; the exit code.
    int Finish() {
        if (m_failed) {
            m_report.Line("session failed; the store " + m_storePath + " is unchanged");
            return kExitFailed;
        }
        // Only the object types that took part were reported: the changes of the others wait
        // for a session that synchronises them.
        for (StoreItem& item : m_store.items) {
            if (item.state != ChangeState::Deleted && m_sessionTypes.count(item.type)) {
                item.state = ChangeState::Synced;
                item.synced = item.params;
            }
        }
        m_store.items.erase(std::remove_if(m_store.items.begin(), m_store.items.end(),
                                           [this](const StoreItem& i) {
                                               return i.state == ChangeState::Deleted &&
                                                      m_sessionTypes.count(i.type);
                                           }),
                            m_store.items.end());
        m_store.Reindex();
        std::string error;
        if (!SaveStore(m_storePath, m_store, error)) {
            m_report.Line("error: " + error);
            return kExitFailed;
        }
        m_report.Line("session ended well: " + std::to_string(m_report.SentCount()) +
                      " item(s) sent, " + std::to_string(m_report.ReceivedCount()) + " received; " +
                      std::to_string(m_store.items.size()) + " item(s) in " + m_storePath);
        return kExitOk;
    }

    // --- Calls of the engine that both sides answer alike ---

    HRESULT GetDeviceName(int32_t, Text* deviceName, int32_t, int32_t* status) override {
        *deviceName = FromUtf8(m_store.name);
        *status = kStatusOk;
        return S_OK;
    }

    HRESULT GetCapabilities(int32_t, int32_t objectType, Blob* blob, int32_t* status) override {
        CXObjectCapabilities caps;
        if (auto it = m_store.capabilities.find(objectType); it != m_store.capabilities.end()) {
            for (const auto& [id, cap] : it->second) {
                caps.SetMaxValueCount(id, cap.count);
                caps.SetMaxLength(id, cap.length);
                caps.SetAccess(id, cap.access);
            }
        }
        DoSerialize(caps, *blob);
        *status = kStatusOk;
        return S_OK;
    }

    HRESULT Get(int32_t, const Text& luid, int32_t objectType, Blob* blob,
                int32_t* status) override {
        StoreItem* item = m_store.Find(objectType, ToUtf8(luid));
        if (item == nullptr || item->state == ChangeState::Deleted) {
            m_report.Line("  Get " + TypeName(objectType) + " " + ToUtf8(luid) + ": no such item");
            *status = kStatusNotFound;
            return E_FAIL;
        }
        // The engine asks the device for its copy of the last synchronisation.
        *blob = ItemBlob(*item, m_store.device, m_store.device);
        *status = kStatusOk;
        return S_OK;
    }

    HRESULT Add(int32_t, int32_t objectType, const Blob& blob, int32_t* status) override {
        std::unique_ptr<CXObject> x;
        if (!UndoSerialize(x, blob) || x->GetType() != objectType) {
            Failed("the engine's Add carried an unreadable item");
            *status = 500;
            return S_OK;
        }
        const std::string provisional =
            ToUtf8(m_store.device ? x->GetDeviceLuid() : x->GetPimLuid());
        const std::string luid = m_store.NewLuid();
        StoreItem item = ItemFromEngine(*x, luid);
        m_report.Received("Add     " + TypeName(objectType) + " " + Label(item) + " as " + luid +
                          (provisional.empty() ? "" : " (engine's LUID " + provisional + ")"));
        m_store.items.push_back(std::move(item));
        if (!provisional.empty()) {
            m_added.push_back({objectType, provisional, luid});
        }
        *status = kStatusItemAdded;
        return S_OK;
    }

    HRESULT Update(int32_t, int32_t objectType, const Blob& blob, int32_t* status) override {
        std::unique_ptr<CXObject> x;
        if (!UndoSerialize(x, blob) || x->GetType() != objectType) {
            Failed("the engine's Update carried an unreadable item");
            *status = 500;
            return S_OK;
        }
        const std::string luid = ToUtf8(m_store.device ? x->GetDeviceLuid() : x->GetPimLuid());
        StoreItem item = ItemFromEngine(*x, luid);
        StoreItem* existing = m_store.Find(objectType, luid);
        m_report.Received("Update  " + TypeName(objectType) + " " + luid + " " + Label(item) +
                          (existing ? "" : " (unknown LUID: kept as a new item)"));
        if (existing != nullptr) {
            *existing = std::move(item);
        } else {
            m_store.items.push_back(std::move(item));
        }
        *status = kStatusOk;
        return S_OK;
    }

    HRESULT Remove(int32_t, int32_t objectType, const Text& luid, int32_t* status) override {
        StoreItem* existing = m_store.Find(objectType, ToUtf8(luid));
        m_report.Received("Remove  " + TypeName(objectType) + " " + ToUtf8(luid) +
                          (existing ? " " + Label(*existing) : " (not in the store)"));
        if (existing != nullptr) {
            existing->state = ChangeState::Deleted;
        }
        *status = kStatusOk;
        return S_OK;
    }

    HRESULT RemoveAll(int32_t, int32_t objectType, int32_t* status) override {
        m_report.Received("RemoveAll " + TypeName(objectType));
        for (StoreItem& item : m_store.items) {
            if (item.type == objectType) {
                item.state = ChangeState::Deleted;
            }
        }
        *status = kStatusOk;
        return S_OK;
    }

    HRESULT NotifyChanges(int32_t, int32_t objectType, int32_t changeKind, int32_t count) override {
        static const char* const kKinds[] = {"?", "add(s)", "update(s)", "remove(s)"};
        if (count > 0) {
            m_report.Line("  announced " + std::to_string(count) + " " +
                          kKinds[changeKind >= 1 && changeKind <= 3 ? changeKind : 0] + " of " +
                          TypeName(objectType));
        }
        return S_OK;
    }

protected:
    struct AddedItem {
        int32_t type;
        std::string provisional;
        std::string luid;
    };

    // The item calls of one method queue up and go to the engine as one batch call (which the
    // client library splits under the bus's size limit), flushed when the method changes, when
    // the queue is full and at the end of a run of calls.
    static constexpr size_t kBatchItems = 5000;
    struct QueuedItem {
        Blob blob;
        int32_t type;
        std::string luid;
        std::string label;
        int32_t expected;
    };

    bool QueueItem(const char* method, const StoreItem& item, int32_t expected) {
        if (!m_queue.empty() && m_queuedMethod != method && !FlushItems()) {
            return false;
        }
        m_queuedMethod = method;
        m_queue.push_back(
            {ItemBlob(item, m_store.device), item.type, item.luid, Label(item), expected});
        return m_queue.size() < kBatchItems || FlushItems();
    }

    // Sends the queued items and checks each outcome.
    bool FlushItems() {
        if (m_queue.empty()) {
            return true;
        }
        std::vector<QueuedItem> queue;
        queue.swap(m_queue);
        std::vector<Blob> blobs;
        blobs.reserve(queue.size());
        for (QueuedItem& queued : queue) {
            blobs.push_back(std::move(queued.blob));
        }
        std::vector<int32_t> statuses(queue.size(), kStatusOk);
        std::vector<HRESULT> results;
        const std::string& method = m_queuedMethod;
        HRESULT hr = E_FAIL;
        if (method == "Add") {
            hr = m_engine->AddBatch(m_session, blobs, statuses, results);
        } else if (method == "Update") {
            hr = m_engine->UpdateBatch(m_session, blobs, statuses, results);
        } else {
            hr = m_engine->RemoveBatch(m_session, blobs, statuses, results);
        }
        const std::string padded = method + std::string(8 - method.size(), ' ');
        bool ok = true;
        for (size_t i = 0; i < queue.size(); ++i) {
            const HRESULT itemResult = i < results.size() ? results[i] : hr;
            m_report.Sent(padded + TypeName(queue[i].type) + " " + queue[i].luid + " " +
                          queue[i].label + " -> " + std::to_string(statuses[i]));
            if (ok && (FAILED(itemResult) ||
                       (statuses[i] != queue[i].expected && statuses[i] != kStatusOk))) {
                ok = Failed(method + " of " + queue[i].luid + " failed: " + Hex(itemResult) +
                            ", status " + std::to_string(statuses[i]));
            }
        }
        if (ok && FAILED(hr)) {
            ok = Failed(method + " failed: " + Hex(hr));
        }
        return ok;
    }

    // MapLUID for every item the engine added to this side in this session, in batches of one
    // object type. The engine keeps serving while MapLUID runs, so an Add nested in it may append
    // to m_added: each batch is a copy, and the items added meanwhile go in a later batch.
    bool MapAddedLuids(const Text& did, bool bySmlType) {
        size_t next = 0;
        while (next < m_added.size()) {
            const auto typeOf = [&](const AddedItem& added) {
                return bySmlType ? FindType(added.type)->smlType : added.type;
            };
            const int32_t type = typeOf(m_added[next]);
            std::vector<AddedItem> part;
            std::vector<Text> olds;
            std::vector<Text> news;
            for (; next < m_added.size() && typeOf(m_added[next]) == type &&
                   part.size() < kBatchItems;
                 ++next) {
                part.push_back(m_added[next]);
                olds.push_back(FromUtf8(part.back().provisional));
                news.push_back(FromUtf8(part.back().luid));
            }
            std::vector<int32_t> statuses(part.size(), kStatusOk);
            std::vector<HRESULT> results;
            const HRESULT hr =
                m_engine->MapLUIDBatch(m_session, did, type, olds, news, statuses, results);
            for (size_t i = 0; i < part.size(); ++i) {
                m_report.Line("  sent      MapLUID " + TypeName(part[i].type) + " " +
                              part[i].provisional + " -> " + part[i].luid + " -> " +
                              std::to_string(statuses[i]));
                const HRESULT itemResult = i < results.size() ? results[i] : hr;
                if (FAILED(itemResult)) {
                    return Failed("MapLUID of " + part[i].provisional +
                                  " failed: " + Hex(itemResult));
                }
            }
            if (FAILED(hr)) {
                return Failed("MapLUID failed: " + Hex(hr));
            }
        }
        m_added.clear();
        return true;
    }

    Store m_store;
    std::string m_storePath;
    Report m_report;
    std::unique_ptr<client::CHalyardClient> m_client;
    std::shared_ptr<client::CRemoteSyncEngine> m_engine;
    int32_t m_session = 0;
    bool m_failed = false;
    std::vector<AddedItem> m_added;
    std::string m_queuedMethod;
    std::vector<QueuedItem> m_queue;
    std::set<int32_t> m_sessionTypes;  // the object types whose changes this session reported
};

// The device side: runs the session.
class DeviceSide final : public Side {
public:
    using Side::Side;

    int Run() {
        std::map<int32_t, Text> nextAnchors;
        std::map<int32_t, bool> slow;
        for (const TypeInfo& t : kTypes) {
            if (std::count(m_store.databases.begin(), m_store.databases.end(), t.smlType)) {
                m_sessionTypes.insert(t.type);
            }
        }
        for (int32_t db : m_store.databases) {
            if (!Request(db, nextAnchors[db], slow[db])) {
                return Finish();
            }
        }
        for (int32_t db : m_store.databases) {
            if (!SendChanges(db, slow[db])) {
                return Finish();
            }
        }
        for (int32_t db : m_store.databases) {
            int32_t status = kStatusOk;
            const HRESULT hr = m_engine->DoSync(m_session, db, &status);
            m_report.Line("DoSync " + std::string(DatabaseName(db)) + " -> " +
                          std::to_string(status));
            if (FAILED(hr) || status != kStatusOk) {
                Failed("DoSync of " + std::string(DatabaseName(db)) + " failed: " + Hex(hr) +
                       ", status " + std::to_string(status));
                return Finish();
            }
        }
        m_report.Line("SyncDone");
        int32_t status = kStatusOk;
        const HRESULT hr = m_engine->SyncDone(m_session, &status);
        if (FAILED(hr)) {
            Failed("SyncDone failed: " + Hex(hr));
            return Finish();
        }
        if (!MapAddedLuids(FromUtf8(m_store.deviceId), true)) {
            return Finish();
        }
        for (const auto& [db, anchor] : nextAnchors) {
            m_store.anchors[db] = ToUtf8(anchor);
        }
        return Finish();
    }

    HRESULT SyncReq(int32_t, int32_t* status, int32_t, const Text&, const Text&,
                    const Text&) override {
        *status = kStatusOk;
        return S_OK;
    }
    HRESULT GetData(int32_t, int32_t objectType, const Text&, const Text&, const Text&,
                    const std::vector<Text>& luids, int32_t* status) override {
        // The device reported its changes before DoSync.
        m_report.Line("  GetData " + TypeName(objectType) + " (" + std::to_string(luids.size()) +
                      " LUID(s) of the last sync)");
        *status = kStatusOk;
        return S_OK;
    }
    HRESULT SyncDone(int32_t, int32_t status) override {
        m_report.Line("  the PIM finished the session, status " + std::to_string(status));
        return S_OK;
    }
    HRESULT AddDeviceId(int32_t, const Text&, int32_t* status) override {
        *status = kStatusOk;
        return S_OK;
    }

private:
    bool Request(int32_t db, Text& nextAnchor, bool& slow) {
        const std::string last = m_store.anchors.count(db) ? m_store.anchors[db] : "";
        int64_t counter = 0;
        if (!last.empty()) {
            try {
                counter = std::stoll(last);
            } catch (const std::exception&) {
                counter = 0;
            }
        }
        nextAnchor = FromUtf8(std::to_string(counter + 1));
        Text syncType = last.empty() ? kSlowSync : kFastSync;
        const std::string asked = ToUtf8(syncType);
        int32_t status = kStatusOk;
        const HRESULT hr =
            m_engine->SyncReq(&m_session, FromUtf8(m_store.deviceId), FromUtf8(last), nextAnchor,
                              db, &syncType, FromUtf8(m_store.credentials), &status);
        slow = syncType == kSlowSync;
        m_report.Line("SyncReq " + std::string(DatabaseName(db)) + " anchors " +
                      (last.empty() ? "-" : last) + " -> " + ToUtf8(nextAnchor) + ", asked " +
                      (asked == "201" ? "slow" : "fast") + ", engine: " + (slow ? "SLOW" : "FAST") +
                      " sync (" + ToUtf8(syncType) + "), status " + std::to_string(status) +
                      ", session " + std::to_string(m_session));
        if (FAILED(hr) || (status != kStatusOk && status != kStatusSlowSyncRequired)) {
            return Failed("SyncReq of " + std::string(DatabaseName(db)) + " failed: " + Hex(hr) +
                          ", status " + std::to_string(status));
        }
        return true;
    }

    bool SendChanges(int32_t db, bool slow) {
        for (const StoreItem& item : m_store.items) {
            if (FindType(item.type)->smlType != db) {
                continue;
            }
            bool ok = true;
            if (slow) {
                // A slow sync sends everything the device has.
                if (item.state != ChangeState::Deleted) {
                    ok = QueueItem("Add", item, kStatusItemAdded);
                }
            } else if (item.state == ChangeState::New) {
                ok = QueueItem("Add", item, kStatusItemAdded);
            } else if (item.state == ChangeState::Changed) {
                ok = QueueItem("Update", item, kStatusOk);
            } else if (item.state == ChangeState::Deleted) {
                ok = QueueItem("Remove", item, kStatusOk);
            }
            if (!ok) {
                return false;
            }
        }
        return FlushItems();
    }
};

// The PIM side: attached first, it answers the engine until the session ends.
class PimSide final : public Side {
public:
    using Side::Side;

    // Serves until SyncDone, the wait ends or the engine leaves.
    int Run(const std::string& readyFile, int waitSeconds) {
        if (!readyFile.empty()) {
            std::ofstream(readyFile) << getpid() << "\n";
        }
        m_report.Line("attached; waiting for a device's session");
        m_loop = g_main_loop_new(nullptr, FALSE);
        const guint timer = g_timeout_add_seconds(
            static_cast<guint>(waitSeconds),
            [](gpointer self) -> gboolean {
                auto* pim = static_cast<PimSide*>(self);
                pim->Failed("no session ended within the wait");
                pim->m_timer = 0;
                g_main_loop_quit(pim->m_loop);
                return G_SOURCE_REMOVE;
            },
            this);
        m_timer = timer;
        // A service that leaves the bus ends the wait at once.
        const guint watch = g_bus_watch_name_on_connection(
            m_client->Connection(), bus::kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* pim = static_cast<PimSide*>(self);
                pim->Failed("the engine service left the bus");
                g_main_loop_quit(pim->m_loop);
            },
            this, nullptr);
        g_main_loop_run(m_loop);
        g_bus_unwatch_name(watch);
        if (m_timer != 0) {
            g_source_remove(m_timer);
        }
        g_main_loop_unref(m_loop);
        m_loop = nullptr;
        if (!m_sessionSeen) {
            Failed("no session took place");
        }
        return Finish();
    }

    HRESULT AddDeviceId(int32_t session, const Text& deviceId, int32_t* status) override {
        if (!m_sessionSeen || session != m_session || deviceId != m_deviceId) {
            m_report.Line("session " + std::to_string(session) + " with device " +
                          ToUtf8(deviceId));
        }
        m_session = session;
        m_sessionSeen = true;
        m_deviceId = deviceId;
        *status = kStatusOk;
        return S_OK;
    }

    HRESULT SyncReq(int32_t, int32_t* status, int32_t objectType, const Text& syncType, const Text&,
                    const Text&) override {
        if (!m_store.capabilities.count(objectType)) {
            m_report.Line("SyncReq " + TypeName(objectType) + ": not kept here, refused (801)");
            *status = kStatusNoSync;
            return S_OK;
        }
        m_slow[objectType] = syncType == kSlowSync;
        m_report.Line("SyncReq " + TypeName(objectType) + ": " +
                      (syncType == kSlowSync ? "SLOW" : "FAST") + " sync (" + ToUtf8(syncType) +
                      ")");
        *status = kStatusOk;
        return S_OK;
    }

    HRESULT GetData(int32_t session, int32_t objectType, const Text& start, const Text& stop,
                    const Text&, const std::vector<Text>& luids, int32_t* status) override {
        m_report.Line("GetData " + TypeName(objectType) + " window " +
                      (start.empty() ? "-" : ToUtf8(start)) + " .. " +
                      (stop.empty() ? "-" : ToUtf8(stop)) + ", " + std::to_string(luids.size()) +
                      " LUID(s) known to the engine");
        m_session = session;
        m_sessionTypes.insert(objectType);
        *status = ReportChanges(objectType, luids) ? kStatusOk : 500;
        if (*status == kStatusOk) {
            int32_t doSyncStatus = kStatusOk;
            const HRESULT hr = m_engine->DoSync(m_session, objectType, &doSyncStatus);
            m_report.Line("DoSync " + TypeName(objectType) + " -> " + std::to_string(doSyncStatus));
            if (FAILED(hr) || doSyncStatus != kStatusOk) {
                Failed("DoSync of " + TypeName(objectType) + " failed: " + Hex(hr) + ", status " +
                       std::to_string(doSyncStatus));
            }
        }
        return S_OK;
    }

    HRESULT SyncDone(int32_t session, int32_t status) override {
        m_report.Line("the engine finished the session, status " + std::to_string(status));
        m_session = session;
        if (status >= 300) {
            Failed("the session ended with status " + std::to_string(status));
        }
        MapAddedLuids(FromUtf8(m_store.name), false);
        int32_t doneStatus = kStatusOk;
        const HRESULT hr = m_engine->SyncDone(m_session, &doneStatus);
        m_report.Line("SyncDone");
        if (FAILED(hr)) {
            Failed("SyncDone failed: " + Hex(hr));
        }
        if (m_loop != nullptr) {
            g_main_loop_quit(m_loop);
        }
        return S_OK;
    }

private:
    // Adds for what the engine does not know, updates for what changed, removes for what is gone.
    bool ReportChanges(int32_t objectType, const std::vector<Text>& luids) {
        std::set<std::string> known;
        for (const Text& luid : luids) {
            known.insert(ToUtf8(luid));
        }
        const bool slow = m_slow[objectType];
        for (const StoreItem& item : m_store.items) {
            if (item.type != objectType) {
                continue;
            }
            const bool isKnown = known.erase(item.luid) > 0;
            bool ok = true;
            if (item.state == ChangeState::Deleted) {
                if (isKnown) {
                    ok = QueueItem("Remove", item, kStatusOk);
                }
            } else if (slow || !isKnown) {
                ok = QueueItem("Add", item, kStatusOk);
            } else if (item.state != ChangeState::Synced) {
                ok = QueueItem("Update", item, kStatusOk);
            }
            if (!ok) {
                return false;
            }
        }
        // What the engine knows and the PIM no longer has was deleted here.
        for (const std::string& luid : known) {
            StoreItem gone;
            gone.type = objectType;
            gone.luid = luid;
            if (!QueueItem("Remove", gone, kStatusOk)) {
                return false;
            }
        }
        return FlushItems();
    }

    GMainLoop* m_loop = nullptr;
    guint m_timer = 0;
    bool m_sessionSeen = false;
    Text m_deviceId;
    std::map<int32_t, bool> m_slow;
};

// Forwards the engine's calls to the side, which the sink must not own.
class SinkForwarder final : public ISyncDevice2 {
public:
    explicit SinkForwarder(ISyncDevice2* side) : m_side(side) {}
    HRESULT GetDeviceName(int32_t s, Text* n, int32_t t, int32_t* st) override {
        return m_side->GetDeviceName(s, n, t, st);
    }
    HRESULT Add(int32_t s, int32_t t, const Blob& b, int32_t* st) override {
        return m_side->Add(s, t, b, st);
    }
    HRESULT Update(int32_t s, int32_t t, const Blob& b, int32_t* st) override {
        return m_side->Update(s, t, b, st);
    }
    HRESULT Remove(int32_t s, int32_t t, const Text& l, int32_t* st) override {
        return m_side->Remove(s, t, l, st);
    }
    HRESULT SyncReq(int32_t s, int32_t* st, int32_t t, const Text& y, const Text& c,
                    const Text& p) override {
        return m_side->SyncReq(s, st, t, y, c, p);
    }
    HRESULT GetData(int32_t s, int32_t t, const Text& a, const Text& b, const Text& f,
                    const std::vector<Text>& l, int32_t* st) override {
        return m_side->GetData(s, t, a, b, f, l, st);
    }
    HRESULT SyncDone(int32_t s, int32_t st) override { return m_side->SyncDone(s, st); }
    HRESULT Get(int32_t s, const Text& l, int32_t t, Blob* b, int32_t* st) override {
        return m_side->Get(s, l, t, b, st);
    }
    HRESULT RemoveAll(int32_t s, int32_t t, int32_t* st) override {
        return m_side->RemoveAll(s, t, st);
    }
    HRESULT GetCapabilities(int32_t s, int32_t t, Blob* b, int32_t* st) override {
        return m_side->GetCapabilities(s, t, b, st);
    }
    HRESULT AddDeviceId(int32_t s, const Text& d, int32_t* st) override {
        return m_side->AddDeviceId(s, d, st);
    }
    HRESULT NotifyChanges(int32_t s, int32_t t, int32_t k, int32_t c) override {
        return m_side->NotifyChanges(s, t, k, c);
    }

private:
    ISyncDevice2* m_side;
};

struct CommandLine {
    std::string busAddress;
    std::string readyFile;
    int waitSeconds = 120;
    std::string store;
    bool help = false;
    std::string error;
};

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* option) -> std::string {
            if (i + 1 >= argc) {
                cl.error = std::string(option) + " needs a value";
                return {};
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
        } else if (arg == "--bus-address") {
            cl.busAddress = value("--bus-address");
        } else if (arg == "--ready-file") {
            cl.readyFile = value("--ready-file");
        } else if (arg == "--wait") {
            const std::string text = value("--wait");
            try {
                cl.waitSeconds = std::stoi(text);
            } catch (const std::exception&) {
                cl.waitSeconds = 0;
            }
            if (cl.error.empty() && cl.waitSeconds <= 0) {
                cl.error = "--wait needs a positive number of seconds";
            }
        } else if (arg.rfind("--", 0) == 0) {
            cl.error = "unknown option " + arg;
        } else if (cl.store.empty()) {
            cl.store = arg;
        } else {
            cl.error = "only one STORE may be given";
        }
    }
    if (cl.error.empty() && !cl.help && cl.store.empty()) {
        cl.error = "a STORE file is needed";
    }
    return cl;
}

// --- Editing and listing a store -------------------------------------------------------------

// "show STORE": one line per item.
int ShowStore(const std::string& path) {
    std::string error;
    std::optional<Store> store = LoadStore(path, error);
    if (!store) {
        std::cerr << "halyard-sim: " << error << "\n";
        return kExitFailed;
    }
    std::cout << (store->device ? "device " + store->deviceId : "pim " + store->name) << ": "
              << store->items.size() << " item(s)\n";
    for (const StoreItem& item : store->items) {
        std::string type = TypeName(item.type);
        type.resize(std::max<size_t>(type.size(), 7), ' ');
        std::string luid = item.luid;
        luid.resize(std::max<size_t>(luid.size(), 10), ' ');
        std::string state = StateName(item.state);
        state.resize(8, ' ');
        std::cout << "  " << type << " " << luid << " " << state << " " << Label(item) << "\n";
    }
    return kExitOk;
}

// "edit STORE add|update|delete TYPE LUID [KEY=VALUE...]": one change made the way a user of
// that side would make it (state and modification time follow).
int EditStore(const std::vector<std::string>& args) {
    if (args.size() < 4 || (args[1] != "add" && args[1] != "update" && args[1] != "delete")) {
        std::cerr << "halyard-sim: edit STORE add|update|delete TYPE LUID [KEY=VALUE...]\n";
        return kExitUsage;
    }
    const std::string& path = args[0];
    const std::string& verb = args[1];
    const TypeInfo* type = FindTypeByName(args[2]);
    const std::string& luid = args[3];
    if (type == nullptr || luid.empty()) {
        std::cerr << "halyard-sim: edit: unknown object type '" << args[2] << "' or empty LUID\n";
        return kExitUsage;
    }
    std::string error;
    std::optional<Store> store = LoadStore(path, error);
    if (!store) {
        std::cerr << "halyard-sim: " << error << "\n";
        return kExitFailed;
    }
    StoreItem* item = store->Find(type->type, luid);
    if (verb == "add") {
        if (item != nullptr) {
            std::cerr << "halyard-sim: edit: " << luid << " exists already\n";
            return kExitFailed;
        }
        store->items.push_back(StoreItem{type->type, luid, ChangeState::New, "", {}, std::nullopt});
        item = &store->items.back();
    } else if (item == nullptr || item->state == ChangeState::Deleted) {
        std::cerr << "halyard-sim: edit: no item " << args[2] << " " << luid << " in " << path
                  << "\n";
        return kExitFailed;
    } else if (verb == "delete") {
        item->state = ChangeState::Deleted;
    } else if (item->state != ChangeState::New) {
        item->state = ChangeState::Changed;
    }
    for (size_t i = 4; i < args.size(); ++i) {
        const size_t equals = args[i].find('=');
        const std::optional<int32_t> id = equals == std::string::npos
                                              ? std::nullopt
                                              : ParamIdOf(type->type, args[i].substr(0, equals));
        if (verb == "delete" || !id || *id == CXObject::PARAM_UID) {
            std::cerr << "halyard-sim: edit: '" << args[i] << "' is not PARAMETER=VALUE of "
                      << args[2] << "\n";
            return kExitUsage;
        }
        const std::string value = args[i].substr(equals + 1);
        if (value.empty()) {
            item->params.erase(*id);
        } else {
            item->params[*id] = {value};
        }
    }
    Text now;
    item->modified = ToUtf8(CXUtils::DateTimeToUtcText(CXUtils::GetCurrentUtcTime(), true, now));
    if (!SaveStore(path, *store, error)) {
        std::cerr << "halyard-sim: " << error << "\n";
        return kExitFailed;
    }
    std::cout << verb << " " << args[2] << " " << luid << " " << Label(*item) << " in " << path
              << "\n";
    return kExitOk;
}

int Main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return kExitOk;
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "show") == 0) {
        if (argc != 3) {
            std::cerr << "halyard-sim: show STORE.json\n";
            return kExitUsage;
        }
        return ShowStore(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "edit") == 0) {
        return EditStore(std::vector<std::string>(argv + 2, argv + argc));
    }
    const CommandLine cl = ParseCommandLine(argc, argv);
    if (cl.help) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (!cl.error.empty()) {
        std::cerr << "halyard-sim: " << cl.error << "\n" << kUsage;
        return kExitUsage;
    }
    std::string error;
    std::optional<Store> store = LoadStore(cl.store, error);
    if (!store) {
        std::cerr << "halyard-sim: " << error << "\n";
        return kExitFailed;
    }
    const bool device = store->device;
    if (device) {
        DeviceSide side(std::move(*store), cl.store);
        if (!side.Attach(cl.busAddress, std::make_shared<SinkForwarder>(&side))) {
            return side.Finish();
        }
        return side.Run();
    }
    PimSide side(std::move(*store), cl.store);
    if (!side.Attach(cl.busAddress, std::make_shared<SinkForwarder>(&side))) {
        return side.Finish();
    }
    return side.Run(cl.readyFile, cl.waitSeconds);
}

}  // namespace
}  // namespace halyard::sim

int main(int argc, char** argv) {
    return halyard::sim::Main(argc, argv);
}
