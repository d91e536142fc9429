// The event dates of the mapping database. Kept apart from the conversions so that only its callers
// link the recurrence of events (CXEvent::GetRealisticEndTime).
#include "infra/Logger.h"
#include "toolbox/XEvent.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {
constexpr const char* kUtilsCategory = "toolbox.utils";
}  // namespace

uint8_t CXUtils::GetStartAndEndDate(const CXObject* item, Text& start, Text& end) {
    const auto* event = dynamic_cast<const CXEvent*>(item);
    if (event == nullptr || event->GetType() != XEVENT) {
        return 0;
    }
    uint8_t flags = 0;
    Text value;
    start.clear();
    if (event->GetValue(CXEvent::PARAM_TIME_START, value, 0)) {
        start = value;
        flags |= FLAG_START;
    }
    end.clear();
    if (event->GetValue(CXEvent::PARAM_TIME_END, value, 0)) {
        end = value;
        flags |= FLAG_END;
    }
    // Recurrence dates recur like a rule does: the row keeps the end of the last occurrence.
    if (!event->GetValue(CXCalendar::PARAM_RRULE, value, 0) &&
        event->GetValueCount(CXCalendar::PARAM_RDATES) == 0) {
        return flags;
    }
    flags |= FLAG_RECURRING;
    // The end of the last occurrence comes from the recurrence of the event; it starts as the
    // zero date-time, which stands where the recurrence leaves it unset.
    CDateTime lastEnd;
    if (event->GetRealisticEndTime(lastEnd)) {
        if (lastEnd.m_dt == 0.0) {
            log::Debug(kUtilsCategory, "aEndTime is invalid");
        }
        end = lastEnd.FormatUtcText();
        log::Debug(kUtilsCategory, "GetStartAndEndDate: ZVDR_DELETE_OLD_RECURRENT szDate = %s",
                   end);
    } else {
        log::Debug(kUtilsCategory,
                   "GetStartAndEndDate: ZVDR_DELETE_OLD_RECURRENT GetRealisticEndTime Infinite");
        end = INFINITE_END_TEXT;
        log::Debug(kUtilsCategory, "GetRealisticEndTime returning maxdate");
    }
    return flags;
}

}  // namespace halyard
