// The names of the item model's parameters as stores and people write them: the parameter
// constants without "PARAM_" ("NAME_GIVEN", "CELL_PHONE", "SUMMARY", "TIME_START", ...), per
// object type, plus "LAST_MODIFIED" and "VERSION" for every type. A decimal text names a
// parameter by its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halyard::connect {

// The id a key names for the type: a parameter name of the type, or a decimal id (fewer than 10
// digits); none for anything else.
std::optional<int32_t> ParamIdOf(int32_t objectType, const std::string& key);
// Every parameter id the type has a name for, in the order of the names.
std::vector<int32_t> ParamIdsOf(int32_t objectType);
// The name of the id for the type; its decimal text when the type has no name for it.
std::string ParamKeyOf(int32_t objectType, int32_t id);

// Whether the parameter holds dates: the start, end, due, completion, reminder and creation
// times, the exception and recurrence dates, a mail's date and the last modification.
bool IsDateParam(int32_t objectType, int32_t id);
// Empty when `value` is fit for the parameter; otherwise what is wrong with it, for the user. A
// date is "YYYYMMDD" or "YYYYMMDDThhmmss" (with "Z" for UTC) and must name a real day and time:
// the engine would take anything else for no date and could withhold the item.
std::string ParamValueProblem(int32_t objectType, int32_t id, const std::string& value);

// Reads "PARAMETER=VALUE" words of the type into `params` (in order). `content`: the words are
// an item's new content, at least one is needed; otherwise none may be given. False with
// `problem` set (naming the word) on the first word that is not a known parameter of the type
// (the UID included: it is the item's LUID), or whose value ParamValueProblem refuses.
bool ParseParamAssignments(int32_t objectType, const std::vector<std::string>& words, bool content,
                           std::vector<std::pair<int32_t, std::string>>& params,
                           std::string& problem);

}  // namespace halyard::connect
