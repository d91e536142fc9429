#include "formats/Calendar_p.h"

namespace halyard::formats_detail {

void ReadCalendars(const Document&, const FormatLimits&, ReadResult& result) {
    result.issues.push_back({0, "calendar objects are not read yet"});
}

std::string WriteCalendar(const CXObject&, bool) {
    throw FormatError({0, "calendar objects are not written yet"});
}

std::string MergeCalendar(std::string_view, const CXObject&, const FormatLimits&) {
    throw FormatError({0, "calendar objects are not merged yet"});
}

}  // namespace halyard::formats_detail
