// Events, tasks and notes: iCalendar 2.0 and vCalendar 1.0 documents and CXEvent, CXTodo and
// CXNote items.
#pragma once

#include <string>
#include <string_view>

#include "formats/ContentLine_p.h"
#include "formats/ItemFormat.h"

namespace halyard::formats_detail {

// Reads the VEVENT, VTODO and VJOURNAL components of every VCALENDAR of `doc`.
void ReadCalendars(const Document& doc, const FormatLimits& limits, ReadResult& result);
// A VCALENDAR holding the item (vCalendar 1.0 when `vcal10`).
std::string WriteCalendar(const CXObject& item, bool vcal10);
// See MergeItem.
std::string MergeCalendar(std::string_view original, const CXObject& item,
                          const FormatLimits& limits);

}  // namespace halyard::formats_detail
