// Date and time values of the text formats: ISO 8601 basic and extended forms, UTC texts of the
// item model, and conversion between zone times and UTC (libical's zones: a VTIMEZONE of the
// object, else the tz database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halyard::formats_detail {

struct DateTimeFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool hasTime = false;
    bool utc = false;        // "Z"
    bool hasOffset = false;  // "+hh[mm]" / "-hh[mm]"
    int offsetMinutes = 0;   // east of UTC
};

// "20240131", "2024-01-31", "20240131T100000", "2024-01-31T10:00:00Z", "...+0100",
// "20240131T1000" (no seconds). Nullopt for anything else or fields out of range (an hour of 24
// is accepted as 23:59:59 + 1 s, as some phones write end of day so).
std::optional<DateTimeFields> ParseDateTime(std::string_view text);

// Seconds since 1970-01-01 00:00 of civil fields taken as UTC.
int64_t FieldsToEpoch(const DateTimeFields& f);
// UTC civil fields of epoch seconds (hasTime true, utc true).
DateTimeFields EpochToFields(int64_t epoch);

// The item model's UTC text "%Y%m%dT%H%M%SZ".
std::string UtcText(int64_t epoch);
// Reads a UTC text of the item model (or any form ParseDateTime reads, zone-less forms taken as
// UTC). Nullopt when it does not parse.
std::optional<int64_t> ParseUtcText(std::string_view text);

// Basic forms for writing: "YYYYMMDD", "YYYYMMDDTHHMMSS", with "Z" when utc.
std::string FormatBasic(const DateTimeFields& f, bool withTime, bool utc);

// The machine's local zone offsets (through the engine's own zone computation).
int64_t LocalToEpoch(const DateTimeFields& local);
DateTimeFields EpochToLocal(int64_t epoch);

}  // namespace halyard::formats_detail
