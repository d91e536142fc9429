// CXEvent: a calendar event (appointment, all-day event or reminder).
#pragma once

#include <string_view>

#include "toolbox/XCalendar.h"

namespace halyard {

class CXEvent : public CXCalendar {
public:
    static constexpr int32_t PARAM_TIME_START = 4001;
    static constexpr int32_t PARAM_TIME_END = 4002;
    static constexpr int32_t PARAM_LOCATION = 4003;

    // Category words (Categories, 2004).
    static constexpr std::u16string_view CATEGORY_APPOINTMENT = u"APPOINTMENT";
    static constexpr std::u16string_view CATEGORY_ANNIVERSARY = u"ANNIVERSARY";
    static constexpr std::u16string_view CATEGORY_EVENT = u"EVENT";
    static constexpr std::u16string_view CATEGORY_REMINDER = u"REMINDER";
    static constexpr std::u16string_view CATEGORY_MEETING = u"MEETING";
    static constexpr std::u16string_view CATEGORY_MISCELLANEOUS = u"MISCELLANEOUS";
    static constexpr std::u16string_view CATEGORY_HOLIDAY = u"HOLIDAY";
    static constexpr std::u16string_view CATEGORY_VACATION = u"VACATION";
    static constexpr std::u16string_view CATEGORY_PROJECTS = u"PROJECTS";
    static constexpr std::u16string_view CATEGORY_CLIENTS = u"CLIENTS";
    static constexpr std::u16string_view CATEGORY_PHONE_CALLS = u"PHONE_CALLS";
    static constexpr std::u16string_view CATEGORY_TRAVEL = u"TRAVEL";
    // Event status words (Status, 2002).
    static constexpr std::u16string_view STATUS_TENTATIVE = u"TENTATIVE";
    static constexpr std::u16string_view STATUS_CONFIRMED = u"CONFIRMED";
    // Object Type words (2016). "EVENT" marks an all-day event whose times are UTC dates.
    static constexpr std::u16string_view OBJECT_TYPE_APPOINTMENT = u"APPOINTMENT";
    static constexpr std::u16string_view OBJECT_TYPE_EVENT = u"EVENT";
    static constexpr std::u16string_view OBJECT_TYPE_REMINDER = u"REMINDER";

    CXEvent() = default;

    int32_t GetType() const override { return XEVENT; }
    // First line of the Summary (or Description), then the start and end as the user's locale
    // writes them (dates only for "EVENT" items).
    Text GetShortDescription() const override;
    // Logs the filter and returns true.
    bool Matches(const Text& filter) const override;
    // The Start Time (4001) in UTC.
    bool GetStartTime(CDateTime& start) const override;
    // The End Time (4002) in UTC.
    bool GetEndTime(CDateTime& end) const;
    // The end of the event's last occurrence in UTC: the End Time (the Start Time when it has
    // none) for an event without recurrence; the last occurrence plus the event's duration for a
    // count rule, and for a rule without end part, which stands for two occurrences; the rule's
    // end date for a date rule; the last recurrence date plus the duration for recurrence dates
    // without rule (the event's own end when that is later). A count rule without occurrences
    // ends with the event itself. False (end untouched) only for a rule with the count 0, which
    // never ends.
    bool GetRealisticEndTime(CDateTime& end) const;
};

}  // namespace halyard
