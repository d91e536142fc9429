// The machine's time-zone record, the stand-in for the platform's time-zone information.
//
// The record is built from the machine's zone: the TZ variable when it is set, else
// /etc/localtime. TZ names a zone file (":Europe/Berlin", "Europe/Berlin", or an absolute path;
// relative names are looked up under $TZDIR, default /usr/share/zoneinfo) or is a POSIX rule
// itself ("CET-1CEST,M3.5.0,M10.5.0/3"). Of a zone file, the POSIX rule in its footer (TZif
// version 2 and later) is used. An empty or unreadable zone is UTC.
//
// The rule gives:
//   Bias          minutes, UTC = local + Bias (the POSIX offset: CET-1 gives -60);
//   DaylightBias  minutes added to Bias in daylight time (CEST one hour ahead of CET: -60);
//   StandardBias  0;
//   DaylightDate / StandardDate  the yearly transitions as calendar fields: wMonth, wDay = the
//                 week of the month (1 to 5, 5 the last), wDayOfWeek (0 Sunday), wHour:wMinute
//                 local wall-clock time of the transition; wYear 0. wMonth 0 in both: no daylight
//                 saving.
// "M3.5.0,M10.5.0/3" gives DaylightDate March week 5 Sunday 02:00 and StandardDate October week 5
// Sunday 03:00. A transition time beyond the day (the extended POSIX form, such as "/25" or "/-1")
// is moved into the day and onto the neighbouring weekday. Julian-day rules ("Jn", "n") are
// turned into the week form that gives the same day in the current year (from platform/Clock.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/SystemTime.h"
#include "platform/Text.h"

namespace halyard {

struct TimeZoneInformation {
    int32_t Bias = 0;
    Text StandardName;
    SystemTime StandardDate;
    int32_t StandardBias = 0;
    Text DaylightName;
    SystemTime DaylightDate;
    int32_t DaylightBias = 0;

    friend bool operator==(const TimeZoneInformation&, const TimeZoneInformation&) = default;
};

// The machine's zone record (or the one installed for tests). Never fails: a zone that cannot be
// read gives UTC (all zero, no daylight saving). The record of a zone file is cached per value
// of TZ.
TimeZoneInformation GetTimeZoneInformation();

// Parses a POSIX TZ rule into *out. Returns false (out untouched) when the text is not a rule:
// no standard name, no offset, or trailing characters that are not a transition rule.
bool ParsePosixTimeZone(std::string_view rule, TimeZoneInformation* out);

// Reads the zone record of a TZif file. Returns false when the file cannot be read or is not a
// TZif file. A file without a footer rule (version 1, or an empty footer) gives the offset of its
// last transition, without daylight saving.
bool ReadZoneFile(const std::string& path, TimeZoneInformation* out);

// This host converts between UTC and the machine's zone itself, through the C library and the
// tz database, whenever the C library knows the zone (HostKnowsZone). A zone record alone (a
// record installed for tests) is converted by the engine's own yearly rule (CXUtils).
// Whether the machine's zone is one the C library reads as this module does: TZ unset with a
// readable /etc/localtime, TZ empty (UTC), or TZ naming a readable zone file or holding a POSIX
// rule. False while a zone record is installed for tests: such a record stands for a zone that
// only the record describes.
bool HostKnowsZone();

// UTC calendar fields to local ones of the machine's zone, through the C library (exact for
// every year the tz database covers). False, out untouched, when the fields are not a valid date
// and time of the years 100 to 9999 or the result leaves those years. wMilliseconds is ignored
// and 0 in the result; wDayOfWeek is filled. REQUIRES: HostKnowsZone().
bool HostUtcToLocal(const SystemTime& utc, SystemTime* local);
// Local calendar fields of the machine's zone to UTC, the same way. A local time that occurs
// twice (the clock is put back) is read as the earlier instant; one that the clock skipped is
// read with the offset in force before the change (02:30 on the spring change in Berlin is
// 01:30 UTC).
bool HostLocalToUtc(const SystemTime& local, SystemTime* utc);

// Test seam: installs a fixed zone record for GetTimeZoneInformation; std::nullopt restores the
// machine's zone.
void SetTimeZoneForTests(std::optional<TimeZoneInformation> zone);

}  // namespace halyard
