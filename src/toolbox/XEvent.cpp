/*
 * Builds the one-line text for a calendar event and answers its start and end times. The text
 * grows left to right, from summary to start to end, and the two time parts add a separator only
 * when something stands before them. The object type decides both the date format and whether
 * stored times are read as UTC.
 */
#include "toolbox/XEvent.h"

#include "infra/Logger.h"
#include "toolbox/XDescription_p.h"

namespace halyard {

Text CXEvent::GetShortDescription() const {
    Text line;
    // Description is read only when Summary has no value at all; an empty Summary still counts.
    if (!GetValue(PARAM_SUMMARY, line, 0)) {
        GetValue(PARAM_DESCRIPTION, line, 0);
    }
    Text description = detail::FirstLine(line);

    Text objectType;
    GetValue(PARAM_OBJECT_TYPE, objectType, 0);
    const bool isEvent = objectType == OBJECT_TYPE_EVENT;
    const bool isReminder = objectType == OBJECT_TYPE_REMINDER;
    // All-day events carry UTC dates and show only the date; the others show local date and time.
    const char* format = isEvent ? "%x" : "%c";
    const bool bUtc = isEvent;

    CDateTime start;  // the zero date-time when the event has no start
    if (GetDateValue(PARAM_TIME_START, bUtc, start, 0)) {
        Text text = detail::FormatInUserLocale(start, format);
        if (!text.empty() && !description.empty()) {
            description += u" ";
        }
        description += text;
    }

    CDateTime end;
    if (GetDateValue(PARAM_TIME_END, bUtc, end, 0) && end.IsValid()) {
        if (isEvent) {
            // From 00:00 on the 10th to 00:00 on the 11th ends at 23:59 on the 10th: one day, so
            // no end is shown.
            end -= CDateTime::kOneMinute;  // an all-day event ends at 00:00 of the next day
        }
        const char* endFormat = format;
        bool showEnd = true;
        // The one-day limit keeps 5 March to 5 April apart, whose day numbers match.
        bool sameDay = start.IsValid() && end - start <= 1.0 && end.GetDay() == start.GetDay();
        if (sameDay) {
            endFormat = "%X";
            showEnd = !isEvent && !isReminder;
        }
        Text text = showEnd ? detail::FormatInUserLocale(end, endFormat) : Text();
        if (!text.empty()) {
            if (!description.empty()) {
                description += u" - ";
            }
            description += text;
        }
    }
    return description.empty() ? CXObject::GetShortDescription() : description;
}

bool CXEvent::Matches(const Text& filter) const {
    log::Debug("toolbox.xevent", "Matches(szFilter=%s", filter);
    return true;
}

bool CXEvent::GetStartTime(CDateTime& start) const {
    return GetDateValue(PARAM_TIME_START, true, start, 0);
}

bool CXEvent::GetEndTime(CDateTime& end) const {
    return GetDateValue(PARAM_TIME_END, true, end, 0);
}

}  // namespace halyard
