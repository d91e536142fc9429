/*
 * Answers lookups between object types, their SyncML databases and the names of both from two
 * constant tables. Lookups in either direction scan the same rows in order, so a row added to a
 * table reaches them without further code, and the row order is also the order of the returned
 * lists.
 */
#include "connect/SyncDatabases.h"

#include "toolbox/XObject.h"

namespace halyard::connect {

namespace {

// Ties a type to the single database that holds it. A database may stand in several rows, as
// calendar does for XTODO and XEVENT.
struct TypeInfo {
    int32_t type;
    const char* name;
    int32_t database;
};
constexpr TypeInfo kTypes[] = {
    {XCARD, "XCARD", SML_DATABASE_CONTACTS},   {XTODO, "XTODO", SML_DATABASE_CALENDAR},
    {XEVENT, "XEVENT", SML_DATABASE_CALENDAR}, {XNOTE, "XNOTE", SML_DATABASE_NOTES},
    {XMAIL, "XMAIL", SML_DATABASE_MAIL},
};

struct DatabaseInfo {
    int32_t database;
    const char* name;
};
constexpr DatabaseInfo kDatabases[] = {{SML_DATABASE_CONTACTS, "contacts"},
                                       {SML_DATABASE_CALENDAR, "calendar"},
                                       {SML_DATABASE_NOTES, "notes"},
                                       {SML_DATABASE_MAIL, "mail"}};

}  // namespace

// The list is built on the first call, once even with concurrent callers, and the reference stays
// valid until the program ends.
const std::vector<int32_t>& AllDatabases() {
    static const std::vector<int32_t> databases = [] {
        std::vector<int32_t> list;
        for (const DatabaseInfo& d : kDatabases) {
            list.push_back(d.database);
        }
        return list;
    }();
    return databases;
}

const std::vector<int32_t>& AllTypes() {
    static const std::vector<int32_t> types = [] {
        std::vector<int32_t> list;
        for (const TypeInfo& t : kTypes) {
            list.push_back(t.type);
        }
        return list;
    }();
    return types;
}

std::vector<int32_t> TypesOfDatabase(int32_t database) {
    std::vector<int32_t> types;
    for (const TypeInfo& t : kTypes) {
        if (t.database == database) {
            types.push_back(t.type);
        }
    }
    return types;
}

// 0 can mean "no database" because the table's numbers run from 101 to 104.
int32_t DatabaseOfType(int32_t objectType) {
    for (const TypeInfo& t : kTypes) {
        if (t.type == objectType) {
            return t.database;
        }
    }
    return 0;
}

const char* DatabaseName(int32_t database) {
    for (const DatabaseInfo& d : kDatabases) {
        if (d.database == database) {
            return d.name;
        }
    }
    return "?";
}

// The match is exact and case-sensitive: "Calendar" finds nothing, and neither does the "?" of
// DatabaseName.
std::optional<int32_t> DatabaseByName(const std::string& name) {
    for (const DatabaseInfo& d : kDatabases) {
        if (name == d.name) {
            return d.database;
        }
    }
    return std::nullopt;
}

// An unknown type 7 becomes "7", which TypeByName does not turn back into a type.
std::string TypeName(int32_t objectType) {
    for (const TypeInfo& t : kTypes) {
        if (t.type == objectType) {
            return t.name;
        }
    }
    return std::to_string(objectType);
}

std::optional<int32_t> TypeByName(const std::string& name) {
    for (const TypeInfo& t : kTypes) {
        if (name == t.name) {
            return t.type;
        }
    }
    return std::nullopt;
}

}  // namespace halyard::connect
