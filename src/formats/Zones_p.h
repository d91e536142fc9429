// Time zones of calendar objects through libical: the VTIMEZONE components of a VCALENDAR,
// and the tz database for zone ids that name a location (also behind the prefixes some
// writers put in front, such as "/softwarestudio.org/Tzfile/") or a Windows zone name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "formats/ContentLine_p.h"
#include "formats/Time_p.h"

struct _icaltimezone;

namespace halyard::formats_detail {

// Parsed VTIMEZONE components are cached for the process (the 32 last used, by their text), so
// that reading many objects that carry the same VTIMEZONE parses and expands it once. Every
// conversion holds one lock: libical extends a zone's table of changes as it converts.
// Parsed VTIMEZONE components are cached for the process (the 32 last used, by their text), so
// that reading many objects that carry the same VTIMEZONE parses and expands it once. Every
// conversion holds one lock: libical extends a zone's table of changes as it converts.
class ZoneSet {
public:
    ZoneSet();
    ~ZoneSet();
    ZoneSet(const ZoneSet&) = delete;
    ZoneSet& operator=(const ZoneSet&) = delete;

    // Adds the VTIMEZONE components among `calendar`'s children. A VTIMEZONE that libical could
    // not expand in bounded time (observances that recur other than yearly, too many lines) or
    // whose observances lack DTSTART is left out; its TZID then goes to the tz database.
    void AddFrom(const Document& doc, const Component& calendar);

    // Whether `tzid` resolves (VTIMEZONE first, then the tz database).
    bool Knows(const std::string& tzid) const;
    // Zone time to UTC epoch seconds; nullopt when the zone is unknown.
    std::optional<int64_t> ToUtc(const std::string& tzid, const DateTimeFields& local) const;
    // UTC epoch seconds to zone time; nullopt when the zone is unknown.
    std::optional<DateTimeFields> FromUtc(const std::string& tzid, int64_t epoch) const;
    // Whether the document defines the zone itself.
    bool Defines(const std::string& tzid) const { return m_own.count(tzid) > 0; }

private:
    _icaltimezone* Find(const std::string& tzid) const;
    // The calendar's zones by TZID; shared with the process-wide cache of parsed VTIMEZONEs.
    std::map<std::string, std::shared_ptr<_icaltimezone>> m_own;
};

// The VTIMEZONE text (CRLF line ends) of a tz database zone for `tzid`, "" when there is none.
std::string BuiltinVTimezone(const std::string& tzid);

}  // namespace halyard::formats_detail
