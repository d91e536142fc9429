// The names of the item model's parameters as stores and people write them: the parameter
// constants without "PARAM_" ("NAME_GIVEN", "CELL_PHONE", "SUMMARY", "TIME_START", ...), per
// object type, plus "LAST_MODIFIED" and "VERSION" for every type. A decimal text names a
// parameter by its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halyard::connect {

// The id a key names for the type: a parameter name of the type, or a decimal id (fewer than 10
// digits); none for anything else.
std::optional<int32_t> ParamIdOf(int32_t objectType, const std::string& key);
// Every parameter id the type has a name for, in the order of the names.
std::vector<int32_t> ParamIdsOf(int32_t objectType);
// The name of the id for the type; its decimal text when the type has no name for it.
std::string ParamKeyOf(int32_t objectType, int32_t id);

}  // namespace halyard::connect
