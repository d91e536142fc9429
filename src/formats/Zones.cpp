/*
 * Converts between zone-local times and UTC epoch seconds with libical, and produces the VTIMEZONE
 * text of tz database zones. AddFrom filters a calendar's VTIMEZONE components, parses them
 * through a process-wide cache and keeps the results by TZID; look-ups try those zones first and
 * then the tz database. One mutex guards the zones, the caches and the libical calls made on them.
 * The public functions take it, so the helpers they call expect it held and must not lock it
 * again.
 */
#include "formats/Zones_p.h"

#include <libical/ical.h>

#include <cstdlib>
#include <list>
#include <mutex>

namespace halyard::formats_detail {

namespace {

constexpr size_t kMaxZoneLines = 4000;

// libical can abort the process on an error while errors are fatal. With the flag off its calls
// report failure by their result, which the callers here test. The flag is process-wide, so
// setting it once is enough.
void InitLibical() {
    static std::once_flag once;
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

// Windows zone names that Outlook and Exchange put in TZID, to tz database locations.
struct WindowsZone {
    // Compared with the whole TZID byte for byte, so case and spacing must match.
    const char* windows;
    const char* location;
};
constexpr WindowsZone kWindowsZones[] = {
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Romance Standard Time", "Europe/Paris"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Mountain Standard Time", "America/Denver"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"UTC", "UTC"},
};

// The tz database location a TZID names, "" when it names none.
std::string LocationOf(const std::string& tzid) {
    static const char* kRegions[] = {"Africa/", "America/",  "Antarctica/", "Arctic/",
                                     "Asia/",   "Atlantic/", "Australia/",  "Europe/",
                                     "Indian/", "Pacific/",  "Etc/"};
    // Takes the leftmost region name that starts the TZID or follows a slash, and keeps everything
    // from there on. "/prefix/Europe/Berlin" gives "Europe/Berlin", while in "MyEurope/Berlin" the
    // name follows a letter and does not count.
    size_t best = std::string::npos;
    for (const char* r : kRegions) {
        size_t at = tzid.find(r);
        if (at != std::string::npos && (at == 0 || tzid[at - 1] == '/') && at < best) {
            best = at;
        }
    }
    if (best != std::string::npos) {
        return tzid.substr(best);
    }
    for (const WindowsZone& w : kWindowsZones) {
        if (tzid == w.windows) {
            return w.location;
        }
    }
    if (tzid == "UTC" || tzid == "GMT" || tzid == "Z" || tzid == "Etc/UTC") {
        return "UTC";
    }
    return std::string();
}

// Resolves a TZID without looking at any document's own zones. The result belongs to libical and
// must not be freed. InitLibical is called here too because BuiltinVTimezone can run before any
// ZoneSet exists. REQUIRES: ZoneMutex held.
icaltimezone* Builtin(const std::string& tzid) {
    InitLibical();
    std::string location = LocationOf(tzid);
    if (location.empty()) {
        return nullptr;
    }
    if (location == "UTC") {
        return icaltimezone_get_utc_timezone();
    }
    return icaltimezone_get_builtin_timezone(location.c_str());
}

// Whether libical can use the VTIMEZONE in bounded time: every observance has a DTSTART and
// recurs (if at all) yearly.
bool UsableZone(const Document& doc, const Component& zone) {
    if (zone.end - zone.begin > kMaxZoneLines || zone.children.empty()) {
        return false;
    }
    for (size_t ci : zone.children) {
        const Component& obs = doc.components[ci];
        // One unsuitable observance rejects the whole VTIMEZONE instead of being skipped: a zone
        // left with its STANDARD half alone would give wrong times in summer.
        if (!obs.terminated || (obs.name != "STANDARD" && obs.name != "DAYLIGHT") ||
            !obs.children.empty()) {
            return false;
        }
        bool start = false, offsetTo = false;
        for (size_t p : obs.props) {
            const ContentLine& l = doc.lines[p];
            if (l.name == "DTSTART") {
                start = ParseDateTime(l.value).has_value();
            } else if (l.name == "TZOFFSETTO") {
                offsetTo = true;
            } else if (l.name == "RRULE") {
                std::string rule = UpperAscii(l.value);
                // FREQ=MONTHLY with INTERVAL=12 also steps a year at a time, so it counts as
                // yearly. An observance without RRULE never gets here and is accepted as a single
                // change.
                bool yearly = rule.find("FREQ=YEARLY") != std::string::npos ||
                              (rule.find("FREQ=MONTHLY") != std::string::npos &&
                               rule.find("INTERVAL=12") != std::string::npos);
                if (!yearly) {
                    return false;
                }
            }
        }
        if (!start || !offsetTo) {
            return false;
        }
    }
    return true;
}

// Copies the clock fields alone and drops the utc flag and offset. Whether the result means local
// time or UTC is settled by the libical function it is then passed to.
icaltimetype ToIcal(const DateTimeFields& f) {
    icaltimetype tt = icaltime_null_time();
    tt.year = f.year;
    tt.month = f.month;
    tt.day = f.day;
    tt.hour = f.hour;
    tt.minute = f.minute;
    tt.second = f.second;
    tt.is_date = 0;
    return tt;
}

// The mutex is not recursive: code that holds it may call Find, but calling Knows, ToUtc or
// FromUtc would lock it twice.
std::mutex& ZoneMutex() {
    static std::mutex mutex;
    return mutex;
}

// The key is the raw VTIMEZONE text, not the TZID, so two calendars that give different rules to
// the same TZID get separate entries.
struct CachedZone {
    std::string text;
    std::shared_ptr<icaltimezone> zone;
};

// Most recently used first. REQUIRES: ZoneMutex held.
std::list<CachedZone>& ZoneCache() {
    static std::list<CachedZone> cache;
    return cache;
}
constexpr size_t kZoneCacheSize = 32;

// The zone of a VTIMEZONE text, parsed once; null when libical cannot use it.
// REQUIRES: ZoneMutex held.
std::shared_ptr<icaltimezone> ParseZone(const std::string& text) {
    auto& cache = ZoneCache();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->text == text) {
            // Moves the hit to the front without copying it, which leaves the entry unused for
            // longest at the back for eviction.
            cache.splice(cache.begin(), cache, it);
            return cache.front().zone;
        }
    }
    icalcomponent* comp = icalparser_parse_string(text.c_str());
    if (!comp) {
        return nullptr;
    }
    // The parser returns whatever component the text holds, and only a VTIMEZONE can be given to a
    // zone. Failed texts are not cached, so they are parsed again the next time.
    if (icalcomponent_isa(comp) != ICAL_VTIMEZONE_COMPONENT) {
        icalcomponent_free(comp);
        return nullptr;
    }
    icaltimezone* z = icaltimezone_new();
    // On success the zone takes ownership of comp, and freeing the zone frees both. On failure
    // comp is still ours and needs its own free.
    if (!icaltimezone_set_component(z, comp)) {
        icaltimezone_free(z, 1);
        icalcomponent_free(comp);
        return nullptr;
    }
    std::shared_ptr<icaltimezone> zone(z, [](icaltimezone* p) { icaltimezone_free(p, 1); });
    cache.push_front({text, zone});
    // The 33rd entry pushes out the last one. That drops just the cache's reference: a ZoneSet
    // that holds the zone keeps it alive.
    if (cache.size() > kZoneCacheSize) {
        cache.pop_back();
    }
    return zone;
}

// The VTIMEZONE text of a tz database zone, "" for none. REQUIRES: ZoneMutex held.
std::string BuiltinVTimezoneText(const std::string& tzid);

}  // namespace

ZoneSet::ZoneSet() {
    InitLibical();
}

// Clearing the map may release the last reference to a zone the cache has already evicted, and
// that runs libical's free. It is done here under the lock because members are destroyed after the
// body, when the lock is gone.
ZoneSet::~ZoneSet() {
    std::lock_guard<std::mutex> lock(ZoneMutex());
    m_own.clear();
}

void ZoneSet::AddFrom(const Document& doc, const Component& calendar) {
    for (size_t ci : calendar.children) {
        const Component& zone = doc.components[ci];
        if (zone.name != "VTIMEZONE" || !zone.terminated) {
            continue;
        }
        std::string tzid;
        for (size_t p : zone.props) {
            if (doc.lines[p].name == "TZID") {
                tzid = SanitizeUtf8(Unescape(doc.lines[p].value));
            }
        }
        // The first usable VTIMEZONE for a TZID wins and later duplicates are ignored. A rejected
        // one does not block a later one with the same TZID.
        if (tzid.empty() || m_own.count(tzid) || !UsableZone(doc, zone)) {
            continue;
        }
        // Cuts the component out of the source unchanged, from the start of its BEGIN line to the
        // end of its END line, so equal text in another document hits the cache.
        size_t begin = doc.lines[zone.begin].rawBegin;
        size_t end = doc.lines[zone.end].rawEnd;
        std::string text(doc.source.substr(begin, end - begin));
        std::lock_guard<std::mutex> lock(ZoneMutex());
        if (auto parsed = ParseZone(text)) {
            m_own[tzid] = std::move(parsed);
        }
    }
}

// A zone the document defines wins over the tz database, even under a name such as
// "Europe/Berlin". The pointer is borrowed, so use it while the lock is held. REQUIRES: ZoneMutex
// held.
icaltimezone* ZoneSet::Find(const std::string& tzid) const {
    auto it = m_own.find(tzid);
    if (it != m_own.end()) {
        return it->second.get();
    }
    return Builtin(tzid);
}

bool ZoneSet::Knows(const std::string& tzid) const {
    std::lock_guard<std::mutex> lock(ZoneMutex());
    return Find(tzid) != nullptr;
}

std::optional<int64_t> ZoneSet::ToUtc(const std::string& tzid, const DateTimeFields& local) const {
    std::lock_guard<std::mutex> lock(ZoneMutex());
    icaltimezone* zone = Find(tzid);
    if (!zone) {
        return std::nullopt;
    }
    icaltimetype tt = ToIcal(local);
    int daylight = 0;
    // This call reads tt as local time. For 12:00 in Berlin in July it gives 7200 seconds, and
    // subtracting them yields 10:00 UTC.
    int offset = icaltimezone_get_utc_offset(zone, &tt, &daylight);
    DateTimeFields plain = local;
    // Both marks are cleared so that the fields count as plain clock time and the zone's offset is
    // the sole one applied.
    plain.utc = false;
    plain.hasOffset = false;
    return FieldsToEpoch(plain) - offset;
}

std::optional<DateTimeFields> ZoneSet::FromUtc(const std::string& tzid, int64_t epoch) const {
    std::lock_guard<std::mutex> lock(ZoneMutex());
    icaltimezone* zone = Find(tzid);
    if (!zone) {
        return std::nullopt;
    }
    icaltimetype tt = ToIcal(EpochToFields(epoch));
    int daylight = 0;
    // The counterpart that reads tt as UTC. Using the local-time call here would pick the wrong
    // offset for times close to a change. The offset is then added to the epoch, and the fields of
    // that sum are the local clock.
    int offset = icaltimezone_get_utc_offset_of_utc_time(zone, &tt, &daylight);
    DateTimeFields f = EpochToFields(epoch + offset);
    f.utc = false;
    return f;
}

// Texts are kept by the TZID as given, not by its location, because the TZID is written into the
// text: a prefixed and a plain name for the same zone need different texts. An empty result is
// kept as well.
std::string BuiltinVTimezone(const std::string& tzid) {
    std::lock_guard<std::mutex> lock(ZoneMutex());
    // The texts of the zones written lately (at most 32).
    static std::list<std::pair<std::string, std::string>> texts;
    for (auto it = texts.begin(); it != texts.end(); ++it) {
        if (it->first == tzid) {
            texts.splice(texts.begin(), texts, it);
            return texts.front().second;
        }
    }
    std::string text = BuiltinVTimezoneText(tzid);
    texts.emplace_front(tzid, text);
    if (texts.size() > kZoneCacheSize) {
        texts.pop_back();
    }
    return text;
}

namespace {

// UTC gives "" like an unknown zone, as there are no observances to write for it. The copy matters
// because the component belongs to libical's shared zone, which a changed TZID would alter for
// everyone.
std::string BuiltinVTimezoneText(const std::string& tzid) {
    icaltimezone* zone = Builtin(tzid);
    if (!zone || zone == icaltimezone_get_utc_timezone()) {
        return std::string();
    }
    icalcomponent* comp = icaltimezone_get_component(zone);
    if (!comp) {
        return std::string();
    }
    // A copy with the TZID as the item names it, so that the times' TZID finds it.
    icalcomponent* copy = icalcomponent_new_clone(comp);
    icalproperty* id = icalcomponent_get_first_property(copy, ICAL_TZID_PROPERTY);
    if (id) {
        icalproperty_set_tzid(id, tzid.c_str());
    }
    // The _r variant returns a buffer the caller owns, hence the free below; std::string must copy
    // it first.
    char* text = icalcomponent_as_ical_string_r(copy);
    std::string out = text ? text : "";
    std::free(text);
    icalcomponent_free(copy);
    return out;
}

}  // namespace

}  // namespace halyard::formats_detail
