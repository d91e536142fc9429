// The SyncML databases a device synchronises and the object types each holds: 101 contacts
// (XCARD), 102 calendar (XTODO and XEVENT), 103 notes (XNOTE), 104 mail (XMAIL). A device's
// SyncReq, DoSync and MapLUID name the database; the engine's calls to a sink name the type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halyard::connect {

inline constexpr int32_t SML_DATABASE_CONTACTS = 101;
inline constexpr int32_t SML_DATABASE_CALENDAR = 102;
inline constexpr int32_t SML_DATABASE_NOTES = 103;
inline constexpr int32_t SML_DATABASE_MAIL = 104;

// The four databases in their order.
const std::vector<int32_t>& AllDatabases();
// The object types of a database, in order (XTODO before XEVENT); empty for another number.
std::vector<int32_t> TypesOfDatabase(int32_t database);
// The database that holds the type; 0 for another type.
int32_t DatabaseOfType(int32_t objectType);

// "contacts", "calendar", "notes", "mail"; "?" for another number.
const char* DatabaseName(int32_t database);
std::optional<int32_t> DatabaseByName(const std::string& name);
// "XCARD", "XTODO", "XEVENT", "XNOTE", "XMAIL"; the decimal number for another type.
std::string TypeName(int32_t objectType);
// The type of one of those names.
std::optional<int32_t> TypeByName(const std::string& name);
// The five types in their order.
const std::vector<int32_t>& AllTypes();

}  // namespace halyard::connect
