// Events, tasks and notes: VEVENT, VTODO and VJOURNAL components of iCalendar 2.0 and
// vCalendar 1.0, and CXEvent, CXTodo and CXNote items.
#include "formats/Calendar_p.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "formats/Mapping_p.h"
#include "formats/Recurrence_p.h"
#include "formats/Time_p.h"
#include "formats/Zones_p.h"
#include "platform/Text.h"
#include "toolbox/XEvent.h"
#include "toolbox/XNote.h"
#include "toolbox/XTodo.h"
#include "toolbox/XUtils.h"

namespace halyard::formats_detail {

namespace {

using CAL = CXCalendar;

// Converts calendar components to items and back, and merges a changed item into the text it came
// from. ReadCalendars and MergeCalendar derive a CalContext from the VCALENDAR at hand,
// WriteCalendar from the requested format, and each gives it to a CalendarMapper. Read records one
// of these keys in the claims for the lines it recognises, and Write produces the lines of a key
// again, so both have to agree on the properties a key covers. Times travel as a UTC instant plus
// an attribute for the written form: a date, a zone, floating or, when empty, UTC.
enum Key {
    K_UID,
    K_LASTMOD,
    K_SUMMARY,
    K_DESCRIPTION,
    K_LOCATION,
    K_PRIORITY,
    K_STATUS,
    K_CATEGORIES,
    K_CLASS,
    K_CREATED,
    K_DTSTART,
    K_DTEND,
    K_DUE,
    K_COMPLETED,
    K_RRULE,
    K_EXRULE,
    K_EXDATE,
    K_RDATE,
    K_ALARM,
    K_ATTENDEE,
    K_NOTE,
};

// An attendee is spread over these six parallel value lists and has the same index in each. The
// order must match the values array in ReadAttendee, which is stored by position.
constexpr int32_t kAttendeeIds[] = {CAL::PARAM_ATTENDEE_ADDR,     CAL::PARAM_ATTENDEE_NAME,
                                    CAL::PARAM_ATTENDEE_EXPECTED, CAL::PARAM_ATTENDEE_ROLE,
                                    CAL::PARAM_ATTENDEE_STATUS,   CAL::PARAM_ATTENDEE_RSVP};

constexpr const char* kProdId = "-//Norvane//Tidewell Halyard//EN";

// A vCalendar 1.0 daylight period: the offset in force between two UTC instants.
struct Daylight {
    int offsetMinutes;
    // The period is half-open: an instant equal to end is already outside it.
    int64_t begin, end;
};

// The facts one mapper works with. The type must be set before the mapper is constructed, because
// the field list depends on it, and zones is a borrowed pointer whose ZoneSet must outlive the
// mapper.
struct CalContext {
    bool vcal = false;
    int32_t type = XEVENT;
    const ZoneSet* zones = nullptr;
    std::optional<int> tzMinutes;  // vCalendar TZ
    std::vector<Daylight> daylight;
};

// A time as read. The original fields are kept beside the instant because the all-day test and the
// recurrence conversion need the local date and hour, which the instant alone no longer shows.
struct TimeValue {
    int64_t epoch = 0;
    std::string attr;
    DateTimeFields written;  // the fields as they stood
};

// "+hh", "-hh:mm", "+0124": minutes east of UTC.
std::optional<int> ParseOffset(std::string_view s) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    // The sign is required, so "0200" is not taken as an offset.
    if (s.empty() || (s[0] != '+' && s[0] != '-')) {
        return std::nullopt;
    }
    int sign = s[0] == '-' ? -1 : 1;
    int digits[4] = {0, 0, 0, 0};
    size_t n = 0;
    for (size_t i = 1; i < s.size() && n < 4; ++i) {
        if (s[i] == ':') {
            continue;
        }
        if (s[i] < '0' || s[i] > '9') {
            break;
        }
        // Colons are skipped above, so "-05:30" collects 0, 5, 3, 0 and gives -(5 * 60 + 30) =
        // -330. One or two digits are whole hours: "+2" and "+02" both give 120.
        digits[n++] = s[i] - '0';
    }
    if (n < 1) {
        return std::nullopt;
    }
    int hours = n == 1 ? digits[0] : digits[0] * 10 + digits[1];
    int minutes = n >= 4 ? digits[2] * 10 + digits[3] : 0;
    if (hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    return sign * (hours * 60 + minutes);
}

// [+-]P[nW][nD][T[nH][nM][nS]] in seconds; weeks beside days are accepted (some writers do).
std::optional<int64_t> ParseDuration(std::string_view s) {
    // Adds up number and unit pairs: "P1DT2H" gives 86400 + 7200 = 93600 and "-PT15M" gives -900.
    // M counts only after T, as minutes, so a value with months is rejected as a whole.
    size_t i = 0;
    int64_t sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        sign = s[i] == '-' ? -1 : 1;
        ++i;
    }
    if (i >= s.size() || (s[i] != 'P' && s[i] != 'p')) {
        return std::nullopt;
    }
    ++i;
    int64_t total = 0;
    bool time = false, any = false;
    while (i < s.size()) {
        if (s[i] == 'T' || s[i] == 't') {
            time = true;
            ++i;
            continue;
        }
        int64_t n = 0;
        size_t digits = 0;
        // The limit of nine digits keeps n far from overflow. A tenth digit is then taken for the
        // unit, which matches none and rejects the text.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 9) {
            n = n * 10 + (s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || i >= s.size()) {
            return std::nullopt;
        }
        // Clearing bit 0x20 turns a lower-case ASCII letter into upper case, so "pt15m" is read
        // like "PT15M".
        char unit = static_cast<char>(s[i] & ~0x20);
        ++i;
        any = true;
        if (unit == 'W' && !time) {
            total += n * 7 * 86400;
        } else if (unit == 'D' && !time) {
            total += n * 86400;
        } else if (unit == 'H' && time) {
            total += n * 3600;
        } else if (unit == 'M' && time) {
            total += n * 60;
        } else if (unit == 'S' && time) {
            total += n;
        } else {
            return std::nullopt;
        }
    }
    // A bare "P" or "PT" has no pair and is not a duration of zero.
    if (!any) {
        return std::nullopt;
    }
    return sign * total;
}

// Writes what ParseDuration reads, with days as the largest unit: -900 gives "-PT15M", 90000 gives
// "P1DT1H" and 86400 gives "P1D" without a T part. Zero gives "PT0S", since a duration needs at
// least one number.
std::string FormatDuration(int64_t seconds) {
    std::string out = seconds < 0 ? "-P" : "P";
    int64_t s = seconds < 0 ? -seconds : seconds;
    int64_t days = s / 86400;
    s %= 86400;
    if (days) {
        out += std::to_string(days) + "D";
    }
    if (s || !days) {
        out += "T";
        if (s / 3600) {
            out += std::to_string(s / 3600) + "H";
        }
        if (s / 60 % 60) {
            out += std::to_string(s / 60 % 60) + "M";
        }
        if (s % 60 || s == 0) {
            out += std::to_string(s % 60) + "S";
        }
    }
    return out;
}

// ---- status and role words -------------------------------------------------------------------

struct WordPair {
    const char* ical;
    const char* model;
};
// Used for reading only. Several spellings lead to one model word, so the written spelling can
// differ from the one that was read.
constexpr WordPair kStatusRead[] = {
    {"NEEDS-ACTION", "NEEDS ACTION"}, {"NEEDS ACTION", "NEEDS ACTION"},
    {"NEEDS_ACTION", "NEEDS ACTION"}, {"IN-PROCESS", "IN PROGRESS"},
    {"IN PROCESS", "IN PROGRESS"},    {"IN-PROGRESS", "IN PROGRESS"},
};

// The comparison ignores ASCII case. A word that is not in the table is kept in upper case instead
// of being dropped.
std::string ModelStatus(std::string word) {
    word = UpperAscii(word);
    for (const WordPair& p : kStatusRead) {
        if (word == p.ical) {
            return p.model;
        }
    }
    return word;
}

// The iCalendar STATUS of a model word; "" for none.
std::string IcalStatus(const std::string& word, int32_t type) {
    // A task with an unlisted word falls back to NEEDS-ACTION, while an event with one gets no
    // STATUS. The mapping is lossy: DECLINED is written as CANCELLED for both types.
    if (type == XTODO) {
        if (word == "IN PROGRESS")
            return "IN-PROCESS";
        if (word == "COMPLETED")
            return "COMPLETED";
        if (word == "DECLINED" || word == "CANCELLED")
            return "CANCELLED";
        if (word.empty())
            return "";
        return "NEEDS-ACTION";
    }
    if (word == "TENTATIVE" || word == "CONFIRMED" || word == "CANCELLED")
        return word;
    if (word == "ACCEPTED" || word == "COMPLETED")
        return "CONFIRMED";
    if (word == "DECLINED")
        return "CANCELLED";
    if (word == "NEEDS ACTION" || word == "SENT")
        return "TENTATIVE";
    return "";
}

// The order matters when writing, because Lookup takes the first match: REQUIRE gives
// REQ-PARTICIPANT and not CHAIR. WriteAttendees derives CHAIR from the role instead.
constexpr WordPair kExpected[] = {{"REQ-PARTICIPANT", "REQUIRE"},
                                  {"OPT-PARTICIPANT", "REQUEST"},
                                  {"NON-PARTICIPANT", "FYI"},
                                  {"CHAIR", "REQUIRE"}};
constexpr WordPair kPartStat[] = {{"NEEDS-ACTION", "NEEDS ACTION"}, {"ACCEPTED", "ACCEPTED"},
                                  {"DECLINED", "DECLINED"},         {"TENTATIVE", "TENTATIVE"},
                                  {"DELEGATED", "DELEGATED"},       {"COMPLETED", "COMPLETED"},
                                  {"IN-PROCESS", "IN PROGRESS"}};

// Searches the table in either direction without regard to ASCII case. An unknown word passes
// through in upper case towards the model, but becomes empty towards iCalendar, where the caller
// then leaves the parameter out.
std::string Lookup(const WordPair* table, size_t n, const std::string& word, bool toModel) {
    std::string upper = UpperAscii(word);
    for (size_t i = 0; i < n; ++i) {
        if (upper == (toModel ? table[i].ical : table[i].model)) {
            return toModel ? table[i].model : table[i].ical;
        }
    }
    return toModel ? upper : std::string();
}

// The ids whose attribute holds the written form of a time. Field comparison, InheritZones and the
// collecting of zone names go by this list, so a new zoned time field has to be added here as
// well.
bool IsDateId(int32_t id) {
    switch (id) {
        case CXEvent::PARAM_TIME_START:
        case CXEvent::PARAM_TIME_END:
        case CXTodo::PARAM_TIME_COMPLETED:
        case CXTodo::PARAM_TIME_DUE:
        case CXTodo::PARAM_TIME_START:
        case CAL::PARAM_EXDATES:
        case CAL::PARAM_RDATES:
            return true;
        default:
            return false;
    }
}

// Removes the scheme in any ASCII case, so that the model holds the bare address. WriteAttendees
// puts it back for iCalendar when the address has no colon.
std::string StripMailto(std::string v) {
    if (v.size() >= 7 && IsAsciiNoCaseEqual(std::string_view(v).substr(0, 7), "mailto:")) {
        v.erase(0, 7);
    }
    return v;
}

// ---- the mapper ------------------------------------------------------------------------------

class CalendarMapper : public ComponentMapper {
public:
    // BuildFields reads the type from the stored context, so a later change of the caller's
    // context has no effect on the mapper.
    explicit CalendarMapper(CalContext ctx) : m_ctx(std::move(ctx)) { BuildFields(); }

    const std::vector<FieldDef>& Fields() const override { return m_fields; }
    // Two times with the same instant can still differ in form, for example a zone against UTC, so
    // for these ids the attribute counts as part of the value.
    bool AttributesMatter(int32_t id) const override { return IsDateId(id); }
    void Read(const Document& doc, const Component& comp, CXObject& item, Claims& claims,
              std::vector<FormatIssue>& issues) const override;
    std::vector<GenLine> Write(int key, const CXObject& item) const override;

    // The whole component, BEGIN to END, with CRLF.
    std::string WriteComponent(const CXObject& item) const;

private:
    void BuildFields();
    int32_t StartId() const {
        return m_ctx.type == XTODO ? CXTodo::PARAM_TIME_START : CXEvent::PARAM_TIME_START;
    }
    std::string TextOf(const ContentLine& l) const;
    std::string EncodeText(const std::string& text) const;
    GenLine TextLine(const char* name, const std::string& text) const;
    std::optional<TimeValue> ReadTime(const ContentLine& l, std::string_view value,
                                      std::vector<FormatIssue>& issues) const;
    GenLine TimeLine(const char* name, int64_t epoch, const std::string& attr) const;
    void ReadAttendee(const ContentLine& l, CXObject& item) const;
    std::vector<GenLine> WriteAttendees(const CXObject& item) const;
    std::vector<GenLine> WriteAlarm(const CXObject& item) const;
    std::vector<GenLine> WriteDates(const char* name, int32_t id, const CXObject& item) const;
    std::vector<GenLine> WriteRule(const char* name, int32_t id, const CXObject& item) const;

    CalContext m_ctx;
    std::vector<FieldDef> m_fields;
};

// Lists the fields in the order in which WriteComponent writes them. Each field names the item
// values its lines are made from, and a key missing here is not written by WriteComponent, even if
// Write handles it.
void CalendarMapper::BuildFields() {
    auto add = [&](Key k, std::vector<int32_t> ids, bool pair) {
        m_fields.push_back({k, std::move(ids), pair});
    };
    add(K_UID, {CXObject::PARAM_UID}, true);
    add(K_LASTMOD, {CXObject::PARAM_LAST_MODIFIED}, true);
    // A note has its text under one key, because SUMMARY and DESCRIPTION are both derived from it
    // and have to be rewritten together.
    if (m_ctx.type == XNOTE) {
        add(K_NOTE, {CXNote::PARAM_NOTE}, false);
        add(K_CREATED, {CXNote::PARAM_CREATION_DATE}, true);
        return;
    }
    add(K_SUMMARY, {CAL::PARAM_SUMMARY}, true);
    add(K_DESCRIPTION, {CAL::PARAM_DESCRIPTION}, true);
    if (m_ctx.type == XEVENT) {
        add(K_LOCATION, {CXEvent::PARAM_LOCATION}, true);
    }
    add(K_PRIORITY, {CAL::PARAM_PRIORITY}, true);
    add(K_STATUS, {CAL::PARAM_STATUS}, true);
    add(K_CATEGORIES, {CAL::PARAM_CATEGORIES}, false);
    add(K_CLASS, {CAL::PARAM_CLASSIFICATION}, true);
    add(K_CREATED, {CAL::PARAM_CREATION_DATE}, true);
    if (m_ctx.type == XEVENT) {
        // The object type belongs to start and end alike: a switch between all-day and timed
        // changes how both lines are written.
        add(K_DTSTART, {CXEvent::PARAM_TIME_START, CAL::PARAM_OBJECT_TYPE}, true);
        add(K_DTEND, {CXEvent::PARAM_TIME_END, CAL::PARAM_OBJECT_TYPE}, false);
    } else {
        add(K_DTSTART, {CXTodo::PARAM_TIME_START}, true);
        add(K_DUE, {CXTodo::PARAM_TIME_DUE}, false);
        add(K_COMPLETED, {CXTodo::PARAM_TIME_COMPLETED}, true);
    }
    add(K_RRULE, {CAL::PARAM_RRULE}, false);
    add(K_EXRULE, {CAL::PARAM_EXRULE}, false);
    add(K_EXDATE, {CAL::PARAM_EXDATES}, false);
    add(K_RDATE, {CAL::PARAM_RDATES}, false);
    // A relative TRIGGER means another time once the start (or end) moves: the alarm is
    // written again when they change.
    add(K_ALARM,
        {CAL::PARAM_TIME_REMINDER, StartId(),
         m_ctx.type == XEVENT ? CXEvent::PARAM_TIME_END : CXTodo::PARAM_TIME_DUE},
        false);
    add(K_ATTENDEE, {std::begin(kAttendeeIds), std::end(kAttendeeIds)}, false);
}

std::string CalendarMapper::TextOf(const ContentLine& l) const {
    // The encoding is undone before the escapes, the reverse of TextLine, which escapes first and
    // encodes the result. HasType also finds a QUOTED-PRINTABLE that stands without the ENCODING
    // name.
    bool encoded =
        l.FindParam("ENCODING") || l.FindParam("CHARSET") || l.HasType("QUOTED-PRINTABLE");
    std::string raw = encoded ? DecodeLegacyValue(l) : l.value;
    return NormalizeNewlines(SanitizeUtf8(m_ctx.vcal ? UnescapeLegacy(raw) : Unescape(raw)));
}

std::string CalendarMapper::EncodeText(const std::string& text) const {
    return m_ctx.vcal ? EscapeLegacy(text) : Escape(text);
}

GenLine CalendarMapper::TextLine(const char* name, const std::string& text) const {
    GenLine g;
    g.name = name;
    std::string encoded = EncodeText(text);
    // Only vCalendar 1.0 uses quoted-printable here. The charset is named with it, so that a
    // reader knows how to take the decoded bytes.
    if (m_ctx.vcal && NeedsQuotedPrintable(encoded)) {
        g.params.push_back(Param{"CHARSET", {"UTF-8"}, false, {}});
        g.params.push_back(Param{"ENCODING", {"QUOTED-PRINTABLE"}, false, {}});
        g.value = EncodeQuotedPrintable(encoded);
        g.quotedPrintable = true;
    } else {
        g.value = encoded;
    }
    return g;
}

// Tries the written forms from the most to the least definite: date, UTC or numeric offset, TZID,
// the calendar's own TZ, and last the local time of this machine. The attribute set on the way is
// what TimeLine later uses to write the same form. Text that is no time adds an issue and gives no
// value.
std::optional<TimeValue> CalendarMapper::ReadTime(const ContentLine& l, std::string_view value,
                                                  std::vector<FormatIssue>& issues) const {
    std::string v = SanitizeUtf8(value);
    auto f = ParseDateTime(v);
    if (!f) {
        issues.push_back({l.lineNo, l.name + " \"" + v.substr(0, 40) +
                                        "\" is not a date or date-time; ignored"});
        return std::nullopt;
    }
    TimeValue t;
    t.written = *f;
    if (!f->hasTime || IsAsciiNoCaseEqual(l.ParamValue("VALUE"), "DATE")) {
        // A date is stored as midnight UTC of that day, whatever the local zone, so it cannot slip
        // to a neighbouring day. VALUE=DATE wins over a time part, which is dropped.
        DateTimeFields d{f->year, f->month, f->day};
        t.epoch = FieldsToEpoch(d);
        t.attr = "VALUE=DATE";
        return t;
    }
    if (f->utc || f->hasOffset) {
        // The offset is east of UTC and therefore subtracted: 12:00 with +02:00 becomes 10:00 UTC.
        // The attribute stays empty, so the time is written back in UTC.
        t.epoch = FieldsToEpoch(*f) - (f->hasOffset ? f->offsetMinutes * 60 : 0);
        return t;
    }
    std::string tzid = SanitizeUtf8(l.ParamValue("TZID"));
    if (!tzid.empty() && !m_ctx.vcal) {
        // An unknown zone does not lose the time: an issue is added and the value goes on to the
        // floating case below.
        if (auto e = m_ctx.zones->ToUtc(tzid, *f)) {
            t.epoch = *e;
            t.attr = "TZID=" + tzid;
            return t;
        }
        issues.push_back(
            {l.lineNo, "unknown time zone \"" + tzid + "\"; the time is read as local time"});
    }
    if (m_ctx.vcal && m_ctx.tzMinutes) {
        int64_t local = FieldsToEpoch(*f);
        int offset = *m_ctx.tzMinutes;
        // A period is defined in UTC, so the local time is first converted with that period's
        // offset and then tested. With TZ +60 and a summer offset of 120, 14:00 in July is tried
        // as 12:00 UTC; if that lies in the period, 120 replaces 60. If periods overlap, the last
        // match counts.
        for (const Daylight& d : m_ctx.daylight) {
            int64_t candidate = local - d.offsetMinutes * 60;
            if (candidate >= d.begin && candidate < d.end) {
                offset = d.offsetMinutes;
            }
        }
        t.epoch = local - offset * 60;
        return t;
    }
    // With no zone at all the time is read in the local zone of this machine, and FLOATING makes
    // TimeLine write it back as local time without a zone.
    t.epoch = LocalToEpoch(*f);
    t.attr = "FLOATING";
    return t;
}

// The counterpart of ReadTime: the attribute chooses the form. UTC is the fallback for an empty
// attribute, for a zone that cannot be resolved and for zoned times in vCalendar 1.0, so the
// instant is kept even when the form is not.
GenLine CalendarMapper::TimeLine(const char* name, int64_t epoch, const std::string& attr) const {
    GenLine g;
    g.name = name;
    if (attr == "VALUE=DATE") {
        DateTimeFields f = EpochToFields(epoch);
        if (m_ctx.vcal) {
            g.value = FormatBasic(f, false, false);
        } else {
            g.params.push_back(Param{"VALUE", {"DATE"}, false, {}});
            g.value = FormatBasic(f, false, false);
        }
        return g;
    }
    if (attr.rfind("TZID=", 0) == 0 && !m_ctx.vcal) {
        std::string tzid = attr.substr(5);
        if (auto local = m_ctx.zones->FromUtc(tzid, epoch)) {
            // The TZID parameter is added only after the conversion has worked; otherwise the UTC
            // text below would carry a zone name.
            g.params.push_back(Param{"TZID", {tzid}, false, {}});
            g.value = FormatBasic(*local, true, false);
            return g;
        }
    }
    if (attr == "FLOATING") {
        g.value = FormatBasic(EpochToLocal(epoch), true, false);
        return g;
    }
    g.value = UtcText(epoch);
    return g;
}

// Appends one attendee to the six parallel lists. vCalendar keeps name and address together in the
// value, while iCalendar has the name in CN and the address in the value, and the role words are
// translated for iCalendar only.
void CalendarMapper::ReadAttendee(const ContentLine& l, CXObject& item) const {
    int32_t index = 0;
    // The new index is the length of the longest list, so a list that is shorter than the others
    // cannot make two attendees share a row.
    for (int32_t id : kAttendeeIds) {
        index = std::max(index, item.GetValueCount(id));
    }
    std::string value = TextOf(l);
    std::string name = SanitizeUtf8(l.ParamValue("CN"));
    std::string expected, role, status, rsvp;
    if (m_ctx.vcal) {
        if (value.size() >= 7 &&
            IsAsciiNoCaseEqual(std::string_view(value).substr(0, 7), "mailto:")) {
            value.erase(0, 7);
        }
        size_t lt = value.find('<');
        // "Ann <x>" is split at the bracket into the name "Ann", without the trailing space, and
        // the address "x". This name replaces one given by CN.
        if (lt != std::string::npos && value.back() == '>') {
            name = value.substr(0, lt);
            while (!name.empty() && name.back() == ' ') {
                name.pop_back();
            }
            value = value.substr(lt + 1, value.size() - lt - 2);
        }
        role = UpperAscii(l.ParamValue("ROLE"));
        status = ModelStatus(l.ParamValue("STATUS"));
        expected = UpperAscii(l.ParamValue("EXPECT"));
        rsvp = UpperAscii(l.ParamValue("RSVP"));
        rsvp = rsvp == "TRUE" ? "YES" : rsvp == "FALSE" ? "NO" : rsvp;
    } else {
        bool organizer = l.name == "ORGANIZER";
        std::string icalRole = UpperAscii(l.ParamValue("ROLE"));
        // CHAIR sets two values: the role OWNER here and, through kExpected, the expectation
        // REQUIRE. Writing turns OWNER back into CHAIR.
        role = organizer ? "ORGANIZER" : icalRole == "CHAIR" ? "OWNER" : "ATTENDEE";
        if (!icalRole.empty()) {
            expected = Lookup(kExpected, std::size(kExpected), icalRole, true);
        }
        std::string partstat = l.ParamValue("PARTSTAT");
        if (!partstat.empty()) {
            status = Lookup(kPartStat, std::size(kPartStat), partstat, true);
        }
        std::string r = UpperAscii(l.ParamValue("RSVP"));
        rsvp = r == "TRUE" ? "YES" : r == "FALSE" ? "NO" : r;
    }
    // The address is stripped once more because a "mailto:" can also stand inside the angle
    // brackets.
    const std::string values[] = {StripMailto(value), name, expected, role, status, rsvp};
    for (size_t i = 0; i < std::size(kAttendeeIds); ++i) {
        SetUtf8At(item, kAttendeeIds[i], index, values[i]);
    }
}

// Walks the component's lines once, fills the item and claims each recognised line for a key.
// Values that depend on each other, such as start with duration, the all-day test, rules and
// alarms, wait until after the loop, because the properties may come in any order. Problems with
// single values become issues and do not stop the reading.
void CalendarMapper::Read(const Document& doc, const Component& comp, CXObject& item,
                          Claims& claims, std::vector<FormatIssue>& issues) const {
    const bool event = m_ctx.type == XEVENT, todo = m_ctx.type == XTODO;
    std::optional<TimeValue> start, end, due;
    std::optional<int64_t> duration;
    const ContentLine* rrule = nullptr;
    const ContentLine* exrule = nullptr;
    std::string summary, description;
    bool haveSummary = false, haveDescription = false;
    std::vector<size_t> vcalAlarms;
    // Properties that count once, and the field that claimed their first line.
    static const std::set<std::string> kOnce = {
        "UID",      "LAST-MODIFIED", "SUMMARY",   "DESCRIPTION", "CREATED", "DCREATED",
        "LOCATION", "PRIORITY",      "STATUS",    "CLASS",       "DTSTART", "DTEND",
        "DUE",      "DURATION",      "COMPLETED", "RRULE",       "EXRULE"};
    std::map<std::string, int> firstOf;
    // The first value wins for these properties. The test looks at the item itself, so Read
    // expects an item that does not hold these values yet.
    auto firstOnly = [&](int32_t id) { return item.GetValueCount(id) == 0; };
    for (size_t idx : comp.props) {
        const ContentLine& l = doc.lines[idx];
        const std::string& n = l.name;
        int key = -1;
        if (n == "UID" && firstOnly(CXObject::PARAM_UID)) {
            key = K_UID;
            SetUtf8At(item, CXObject::PARAM_UID, 0, TextOf(l));
        } else if (n == "LAST-MODIFIED" && firstOnly(CXObject::PARAM_LAST_MODIFIED)) {
            // A LAST-MODIFIED that cannot be read leaves the key at -1, so the line stays
            // unclaimed and a later readable one can still count.
            if (auto e = ParseUtcText(SanitizeUtf8(l.value))) {
                key = K_LASTMOD;
                SetUtf8At(item, CXObject::PARAM_LAST_MODIFIED, 0, UtcText(*e));
            }
        } else if (n == "SUMMARY" && !haveSummary) {
            haveSummary = true;
            key = m_ctx.type == XNOTE ? K_NOTE : K_SUMMARY;
            summary = TextOf(l);
        } else if (n == "DESCRIPTION" && !haveDescription) {
            haveDescription = true;
            key = m_ctx.type == XNOTE ? K_NOTE : K_DESCRIPTION;
            description = TextOf(l);
        } else if (n == (m_ctx.vcal ? "DCREATED" : "CREATED")) {
            int32_t id =
                m_ctx.type == XNOTE ? CXNote::PARAM_CREATION_DATE : CAL::PARAM_CREATION_DATE;
            auto e = ParseUtcText(SanitizeUtf8(l.value));
            if (e && firstOnly(id)) {
                key = K_CREATED;
                SetUtf8At(item, id, 0, UtcText(*e));
            }
        } else if (m_ctx.type == XNOTE) {
            // Notes map nothing else.
        } else if (n == "LOCATION" && event && firstOnly(CXEvent::PARAM_LOCATION)) {
            key = K_LOCATION;
            SetUtf8At(item, CXEvent::PARAM_LOCATION, 0, TextOf(l));
        } else if (n == "PRIORITY" && firstOnly(CAL::PARAM_PRIORITY)) {
            key = K_PRIORITY;
            std::string v = TextOf(l);
            // Leading spaces are removed. If the value is nothing but spaces, find_first_not_of
            // returns npos and the erase empties it.
            v.erase(0, v.find_first_not_of(' '));
            SetUtf8At(item, CAL::PARAM_PRIORITY, 0, v);
        } else if (n == "STATUS" && firstOnly(CAL::PARAM_STATUS)) {
            key = K_STATUS;
            SetUtf8At(item, CAL::PARAM_STATUS, 0, ModelStatus(TextOf(l)));
        } else if (n == "CLASS" && firstOnly(CAL::PARAM_CLASSIFICATION)) {
            key = K_CLASS;
            SetUtf8At(item, CAL::PARAM_CLASSIFICATION, 0, UpperAscii(TextOf(l)));
        } else if (n == "CATEGORIES") {
            key = K_CATEGORIES;
            std::string raw = l.FindParam("ENCODING") ? DecodeLegacyValue(l) : l.value;
            // The split comes before the unescaping, so an escaped separator stays within its
            // category: "a\,b,c" gives "a,b" and "c" in iCalendar.
            std::vector<std::string> parts = SplitEscaped(raw, m_ctx.vcal ? ';' : ',');
            for (std::string& p : parts) {
                p = SanitizeUtf8(m_ctx.vcal ? UnescapeLegacy(p) : Unescape(p));
                if (!p.empty()) {
                    AddUtf8(item, CAL::PARAM_CATEGORIES, p);
                }
            }
        } else if (n == "DTSTART" && !start) {
            if ((start = ReadTime(l, l.value, issues))) {
                key = K_DTSTART;
            }
        } else if (n == "DTEND" && event && !end) {
            if ((end = ReadTime(l, l.value, issues))) {
                key = K_DTEND;
            }
        } else if (n == "DUE" && todo && !due) {
            // An empty DUE is passed over without an issue, unlike one with unreadable text, which
            // ReadTime reports.
            if (!SanitizeUtf8(l.value).empty() && (due = ReadTime(l, l.value, issues))) {
                key = K_DUE;
            }
        } else if (n == "DURATION" && !m_ctx.vcal && !duration) {
            // A duration is claimed for the end or due field, because it stands for that time and
            // has to be replaced when that time changes. It is resolved after the loop, when the
            // start is known.
            if ((duration = ParseDuration(SanitizeUtf8(l.value)))) {
                key = event ? K_DTEND : K_DUE;
            } else {
                issues.push_back({l.lineNo, "DURATION is not a duration; ignored"});
            }
        } else if (n == "COMPLETED" && todo && firstOnly(CXTodo::PARAM_TIME_COMPLETED)) {
            if (!SanitizeUtf8(l.value).empty()) {
                if (auto t = ReadTime(l, l.value, issues)) {
                    key = K_COMPLETED;
                    SetUtf8At(item, CXTodo::PARAM_TIME_COMPLETED, 0, UtcText(t->epoch), t->attr);
                }
            }
        } else if (n == "RRULE" && !rrule) {
            rrule = &l;
            key = K_RRULE;
        } else if (n == "EXRULE" && !exrule) {
            exrule = &l;
            key = K_EXRULE;
        } else if (n == "EXDATE" || n == "RDATE") {
            int32_t id = n == "EXDATE" ? CAL::PARAM_EXDATES : CAL::PARAM_RDATES;
            key = n == "EXDATE" ? K_EXDATE : K_RDATE;
            // Each value is read with the parameters of its line, so all values of one line share
            // its zone or its date form. Several EXDATE or RDATE lines add to the same list.
            for (std::string& v : SplitEscaped(l.value, m_ctx.vcal ? ';' : ',')) {
                size_t slash = v.find('/');  // a PERIOD: its start
                if (slash != std::string::npos) {
                    v.resize(slash);
                }
                if (v.empty()) {
                    continue;
                }
                if (auto t = ReadTime(l, v, issues)) {
                    AddUtf8(item, id, UtcText(t->epoch), t->attr);
                }
            }
        } else if (m_ctx.vcal && (n == "AALARM" || n == "DALARM")) {
            key = K_ALARM;
            vcalAlarms.push_back(idx);
        } else if (n == "ATTENDEE" || (n == "ORGANIZER" && !m_ctx.vcal)) {
            key = K_ATTENDEE;
            ReadAttendee(l, item);
        }
        // A repeat of a property that counts once is shadowed under the key of the first accepted
        // line. A line that was not accepted leaves no entry in firstOf, so the next one is tried
        // as if it were the first.
        if (key >= 0) {
            claims[idx] = key;
            if (kOnce.count(n)) {
                firstOf.emplace(n, key);
            }
        } else if (auto first = firstOf.find(n); first != firstOf.end()) {
            claims.Shadow(idx, first->second);
        }
    }
    // Notes: the summary is the first line of the text.
    if (m_ctx.type == XNOTE) {
        // The summary is put in front only if the description does not already begin with it.
        // SUMMARY "Milk" with DESCRIPTION "Milk\n2 litres" gives the description alone, which is
        // the shape that Write produces for a note, so a note does not grow with every round.
        std::string text = !haveDescription ? summary
                           : summary.empty() || description.rfind(summary, 0) == 0
                               ? description
                               : summary + "\n" + description;
        if (!text.empty()) {
            SetUtf8At(item, CXNote::PARAM_NOTE, 0, text);
        }
        return;
    }
    if (!summary.empty()) {
        SetUtf8At(item, CAL::PARAM_SUMMARY, 0, summary);
    }
    if (!description.empty()) {
        SetUtf8At(item, CAL::PARAM_DESCRIPTION, 0, description);
    }
    // Ends given as a duration.
    if (start && duration) {
        // The end is a copy of the start moved by the duration, so it also takes over the start's
        // zone or date form: the date 10 March plus P1D ends on the date 11 March. An explicit end
        // or due time takes precedence.
        TimeValue t = *start;
        t.epoch += *duration;
        (event ? end : due) = (event ? end : due) ? (event ? end : due) : std::optional(t);
    }
    // All-day: dates, or (vCalendar) local midnight to midnight or to 23:59.
    bool allDay = start && start->attr == "VALUE=DATE";
    // vCalendar phones write an all-day event as local times, so it is recognised by its hours.
    // Both times must be without UTC mark and offset, because only then is 00:00 the midnight of
    // the event's own place.
    if (event && start && end && m_ctx.vcal && !allDay && start->written.hasTime &&
        !start->written.utc && !start->written.hasOffset && start->written.hour == 0 &&
        start->written.minute == 0 && start->written.second == 0 && !end->written.utc &&
        !end->written.hasOffset) {
        const DateTimeFields& e = end->written;
        bool midnight = e.hour == 0 && e.minute == 0 && e.second == 0;
        bool lastMinute = e.hour == 23 && e.minute == 59;
        if (midnight || lastMinute) {
            allDay = true;
            // The start is rebuilt from the written date, since its epoch so far was computed with
            // a zone and need not be midnight UTC.
            start->epoch = FieldsToEpoch(
                DateTimeFields{start->written.year, start->written.month, start->written.day});
            start->attr = "VALUE=DATE";
            // The end becomes the midnight after the last day: 10 March 23:59 moves to 11 March
            // 00:00, and an end written as 11 March 00:00 stays there. Write takes a minute off
            // again for vCalendar.
            end->epoch =
                FieldsToEpoch(DateTimeFields{e.year, e.month, e.day}) + (lastMinute ? 86400 : 0);
            end->attr = "VALUE=DATE";
        }
    }
    if (start) {
        SetUtf8At(item, StartId(), 0, UtcText(start->epoch), start->attr);
    }
    if (event && end) {
        if (allDay && end->attr != "VALUE=DATE") {
            end->attr = "VALUE=DATE";
        }
        SetUtf8At(item, CXEvent::PARAM_TIME_END, 0, UtcText(end->epoch), end->attr);
    }
    if (todo && due) {
        SetUtf8At(item, CXTodo::PARAM_TIME_DUE, 0, UtcText(due->epoch), due->attr);
    }
    if (event) {
        // The object type carries the all-day decision in the model; timed events are APPOINTMENT,
        // also when they have no end.
        SetUtf8At(item, CAL::PARAM_OBJECT_TYPE, 0, allDay ? "EVENT" : "APPOINTMENT");
    } else {
        SetUtf8At(item, CAL::PARAM_OBJECT_TYPE, 0, "TODO");
    }
    // Rules: vCalendar's are the engine's grammar already.
    DateTimeFields ruleStart = start ? start->written : DateTimeFields{1970, 1, 1};
    for (const auto& [line, id] :
         {std::pair{rrule, CAL::PARAM_RRULE}, std::pair{exrule, CAL::PARAM_EXRULE}}) {
        if (!line) {
            continue;
        }
        std::string v = SanitizeUtf8(line->value);
        if (m_ctx.vcal) {
            v.erase(0, v.find_first_not_of(' '));
            while (!v.empty() && v.back() == ' ') {
                v.pop_back();
            }
            SetUtf8At(item, id, 0, v);
            continue;
        }
        // The rule is converted against the start's fields as written, not against the UTC
        // instant, whose weekday or day of the month can differ near midnight. Without a start, 1
        // January 1970 takes its place.
        auto conv = RRuleToEngine(v, ruleStart);
        if (!conv) {
            issues.push_back({line->lineNo, line->name + " is not a recurrence rule; ignored"});
            // The rule pointers point into doc.lines, so the difference gives the line's index.
            // The claim made in the loop is withdrawn because the item holds nothing for this
            // line.
            claims[static_cast<size_t>(line - doc.lines.data())] = -1;
            continue;
        }
        if (!conv->exact) {
            issues.push_back({line->lineNo, line->name + " " + v +
                                                " is carried as the nearest rule " + conv->rule +
                                                " (not expressible: " + conv->lost + ")"});
        }
        // The original text goes with a rule that is only the nearest one, so that writing the
        // item again gives the PIM its own rule back.
        SetUtf8At(item, id, 0, conv->rule, conv->exact ? std::string() : "RRULE=" + v);
    }
    // Reminders: the first alarm with a time.
    auto setReminder = [&](int64_t epoch) {
        SetUtf8At(item, CAL::PARAM_TIME_REMINDER, 0, UtcText(epoch));
    };
    if (m_ctx.vcal) {
        for (size_t idx : vcalAlarms) {
            // The time is the first part of the value; the parts after the semicolon are not used.
            // An alarm without a time is passed over and the next one is tried.
            std::string v = SanitizeUtf8(SplitEscaped(doc.lines[idx].value, ';')[0]);
            if (v.empty()) {
                continue;
            }
            if (auto t = ReadTime(doc.lines[idx], v, issues)) {
                setReminder(t->epoch);
                break;
            }
        }
        return;
    }
    // The model has a single reminder, so only the first VALARM with a usable time fills it.
    // Alarms without END are skipped.
    for (size_t ci : comp.children) {
        const Component& alarm = doc.components[ci];
        if (alarm.name != "VALARM" || !alarm.terminated) {
            continue;
        }
        std::optional<int64_t> when;
        for (size_t p : alarm.props) {
            const ContentLine& l = doc.lines[p];
            if (l.name != "TRIGGER") {
                continue;
            }
            if (IsAsciiNoCaseEqual(l.ParamValue("VALUE"), "DATE-TIME")) {
                if (auto t = ReadTime(l, l.value, issues)) {
                    when = t->epoch;
                }
            } else if (auto d = ParseDuration(SanitizeUtf8(l.value))) {
                // "-PT15M" with a start at 10:00 gives 09:45. With RELATED=END the duration counts
                // from the end of the event or the due time of the task. If that time is missing,
                // no reminder can be worked out.
                bool related = IsAsciiNoCaseEqual(l.ParamValue("RELATED"), "END");
                const std::optional<TimeValue>& base = related ? (event ? end : due) : start;
                if (base) {
                    when = base->epoch + *d;
                }
            } else {
                issues.push_back({l.lineNo,
                                  "TRIGGER is not a duration; the alarm is kept "
                                  "as it is"});
            }
            break;
        }
        // An alarm without a computed time stays unclaimed, since no value in the item represents
        // it.
        if (!when) {
            continue;
        }
        bool first = item.GetValueCount(CAL::PARAM_TIME_REMINDER) == 0;
        if (first) {
            setReminder(*when);
        }
        // The whole block from BEGIN to END is claimed, because Write produces the alarm as one
        // block. Further timed alarms are shadowed under the same key.
        for (size_t i = alarm.begin; i <= alarm.end; ++i) {
            if (first) {
                claims[i] = K_ALARM;
            } else {
                claims.Shadow(i, K_ALARM);
            }
        }
    }
}

// ---- writing -------------------------------------------------------------------------------

std::vector<GenLine> CalendarMapper::WriteDates(const char* name, int32_t id,
                                                const CXObject& item) const {
    // Values that are not readable as UTC text are left out. The rest keep their order in the
    // item.
    std::vector<GenLine> out;
    int32_t n = item.GetValueCount(id);
    for (int32_t i = 0; i < n; ++i) {
        auto e = ParseUtcText(Utf8Value(item, id, i));
        if (!e) {
            continue;
        }
        GenLine g = TimeLine(name, *e, Utf8Attribute(item, id, i));
        // Values of the same form share one line.
        if (!out.empty() && LogicalText(GenLine{"", name, out.back().params, "", false, ""}) ==
                                LogicalText(GenLine{"", name, g.params, "", false, ""})) {
            out.back().value += (m_ctx.vcal ? ";" : ",") + g.value;
        } else {
            out.push_back(g);
        }
    }
    return out;
}

// Writes the engine's rule as it stands for vCalendar. For iCalendar it prefers the original text
// that Read kept in the attribute and otherwise translates the engine's rule. An empty rule or an
// empty translation gives no line.
std::vector<GenLine> CalendarMapper::WriteRule(const char* name, int32_t id,
                                               const CXObject& item) const {
    std::string rule = Utf8Value(item, id);
    if (rule.empty()) {
        return {};
    }
    GenLine g;
    g.name = name;
    if (m_ctx.vcal) {
        g.value = rule;
        return {g};
    }
    // The original iCalendar rule, while the item still carries the rule it was read as.
    std::string attr = Utf8Attribute(item, id);
    if (attr.rfind("RRULE=", 0) == 0) {
        // The prefix is six characters long and is the same for exception rules, since Read stores
        // both kinds with "RRULE=".
        std::string original = attr.substr(6);
        auto start = ParseUtcText(Utf8Value(item, StartId()));
        DateTimeFields startFields{1970, 1, 1};
        std::string startAttr = Utf8Attribute(item, StartId());
        if (start) {
            // Rebuilds the start's fields in its own zone, because the conversion depends on the
            // local date. Knows is asked first, as the result of FromUtc is dereferenced without a
            // further test.
            startFields =
                startAttr.rfind("TZID=", 0) == 0 && m_ctx.zones->Knows(startAttr.substr(5))
                    ? *m_ctx.zones->FromUtc(startAttr.substr(5), *start)
                : startAttr == "FLOATING" ? EpochToLocal(*start)
                                          : EpochToFields(*start);
        }
        auto conv = RRuleToEngine(original, startFields);
        // The original is converted again with the item's present start. If the result is no
        // longer the item's rule, the rule or the start has changed and the original text would
        // describe another series.
        if (conv && conv->rule == rule) {
            g.value = original;
            return {g};
        }
    }
    bool dateStart = Utf8Attribute(item, StartId()) == "VALUE=DATE";
    g.value = EngineToRRule(rule, dateStart);
    if (g.value.empty()) {
        return {};
    }
    return {g};
}

// Collects each row from the six parallel lists. The longest list sets the number of rows, and a
// row with neither address nor name is left out.
std::vector<GenLine> CalendarMapper::WriteAttendees(const CXObject& item) const {
    std::vector<GenLine> out;
    int32_t n = 0;
    for (int32_t id : kAttendeeIds) {
        n = std::max(n, item.GetValueCount(id));
    }
    for (int32_t i = 0; i < n; ++i) {
        std::string addr = Utf8Value(item, CAL::PARAM_ATTENDEE_ADDR, i);
        std::string name = Utf8Value(item, CAL::PARAM_ATTENDEE_NAME, i);
        std::string expected = Utf8Value(item, CAL::PARAM_ATTENDEE_EXPECTED, i);
        std::string role = Utf8Value(item, CAL::PARAM_ATTENDEE_ROLE, i);
        std::string status = Utf8Value(item, CAL::PARAM_ATTENDEE_STATUS, i);
        std::string rsvp = Utf8Value(item, CAL::PARAM_ATTENDEE_RSVP, i);
        if (addr.empty() && name.empty()) {
            continue;
        }
        GenLine g;
        g.name = "ATTENDEE";
        auto param = [&](const char* p, const std::string& v) {
            if (!v.empty()) {
                g.params.push_back(Param{p, {v}, false, {}});
            }
        };
        // vCalendar takes the model's words unchanged, so nothing is translated in this branch.
        if (m_ctx.vcal) {
            param("ROLE", role);
            param("STATUS", status);
            param("RSVP", rsvp);
            param("EXPECT", expected);
            std::string value = name.empty() ? addr : name + " <" + addr + ">";
            g.value = EscapeLegacy(value);
        } else {
            // An organizer keeps only the name and the address in iCalendar; its status,
            // expectation and reply wish are not written.
            if (role == "ORGANIZER") {
                g.name = "ORGANIZER";
                param("CN", name);
            } else {
                param("CN", name);
                // OWNER has to be tested before the table, because its expectation REQUIRE would
                // otherwise give REQ-PARTICIPANT and the chair would be lost.
                std::string icalRole =
                    role == "OWNER" ? "CHAIR"
                                    : Lookup(kExpected, std::size(kExpected), expected, false);
                param("ROLE", icalRole);
                param("PARTSTAT", Lookup(kPartStat, std::size(kPartStat), status, false));
                param("RSVP", rsvp == "YES" ? "TRUE" : rsvp == "NO" ? "FALSE" : "");
            }
            // An address that contains a colon is taken to have a scheme already and is written
            // unchanged.
            g.value = addr.empty()
                          ? std::string()
                          : (addr.find(':') == std::string::npos ? "mailto:" + addr : addr);
        }
        out.push_back(g);
    }
    return out;
}

// Writes the reminder as an AALARM with a UTC time in vCalendar and as a VALARM block in
// iCalendar. Without a readable reminder time nothing is written.
std::vector<GenLine> CalendarMapper::WriteAlarm(const CXObject& item) const {
    auto when = ParseUtcText(Utf8Value(item, CAL::PARAM_TIME_REMINDER));
    if (!when) {
        return {};
    }
    if (m_ctx.vcal) {
        GenLine g;
        g.name = "AALARM";
        g.value = UtcText(*when);
        return {g};
    }
    std::string le = "\r\n";
    std::string trigger;
    auto start = ParseUtcText(Utf8Value(item, StartId()));
    if (start) {
        // The trigger is relative to the start even if the alarm was read relative to the end: a
        // reminder at 09:45 for a start at 10:00 is -900 seconds, "-PT15M". Only an item without a
        // start gets an absolute time.
        trigger = "TRIGGER:" + FormatDuration(*when - *start);
    } else {
        trigger = "TRIGGER;VALUE=DATE-TIME:" + UtcText(*when);
    }
    GenLine g;
    g.block = "BEGIN:VALARM" + le + "ACTION:DISPLAY" + le + "DESCRIPTION:Reminder" + le + trigger +
              le + "END:VALARM" + le;
    return {g};
}

// Returns the lines of one key, or none when the item has no usable value for it. The three
// helpers differ in form: text escapes its value, utc ignores the attribute, and time follows the
// attribute through TimeLine.
std::vector<GenLine> CalendarMapper::Write(int key, const CXObject& item) const {
    std::vector<GenLine> out;
    auto text = [&](const char* name, int32_t id) {
        std::string v = Utf8Value(item, id);
        if (!v.empty()) {
            out.push_back(TextLine(name, v));
        }
    };
    auto utc = [&](const char* name, int32_t id) {
        if (auto e = ParseUtcText(Utf8Value(item, id))) {
            GenLine g;
            g.name = name;
            g.value = UtcText(*e);
            out.push_back(g);
        }
    };
    auto time = [&](const char* name, int32_t id) {
        if (auto e = ParseUtcText(Utf8Value(item, id))) {
            out.push_back(TimeLine(name, *e, Utf8Attribute(item, id)));
        }
    };
    switch (key) {
        case K_UID:
            text("UID", CXObject::PARAM_UID);
            break;
        case K_LASTMOD:
            utc("LAST-MODIFIED", CXObject::PARAM_LAST_MODIFIED);
            break;
        case K_SUMMARY:
            text("SUMMARY", CAL::PARAM_SUMMARY);
            break;
        case K_DESCRIPTION:
            text("DESCRIPTION", CAL::PARAM_DESCRIPTION);
            break;
        case K_LOCATION:
            text("LOCATION", CXEvent::PARAM_LOCATION);
            break;
        case K_PRIORITY:
            text("PRIORITY", CAL::PARAM_PRIORITY);
            break;
        case K_CLASS:
            text("CLASS", CAL::PARAM_CLASSIFICATION);
            break;
        case K_STATUS: {
            std::string word = Utf8Value(item, CAL::PARAM_STATUS);
            // vCalendar carries the model's word as it is. For iCalendar an empty result means
            // that the word has no counterpart, and no STATUS is written.
            std::string v = m_ctx.vcal ? word : IcalStatus(word, m_ctx.type);
            if (!v.empty()) {
                out.push_back(TextLine("STATUS", v));
            }
            break;
        }
        case K_CATEGORIES: {
            std::string joined;
            for (const std::string& c : Utf8Values(item, CAL::PARAM_CATEGORIES)) {
                if (c.empty()) {
                    continue;
                }
                // Each category is escaped before joining, so that only the separators added here
                // divide the list when it is read again. Quoted-printable is applied afterwards to
                // the whole list.
                joined += (joined.empty() ? "" : m_ctx.vcal ? ";" : ",") + EncodeText(c);
            }
            if (!joined.empty()) {
                GenLine g;
                g.name = "CATEGORIES";
                if (m_ctx.vcal && NeedsQuotedPrintable(joined)) {
                    g.params.push_back(Param{"CHARSET", {"UTF-8"}, false, {}});
                    g.params.push_back(Param{"ENCODING", {"QUOTED-PRINTABLE"}, false, {}});
                    g.value = EncodeQuotedPrintable(joined);
                    g.quotedPrintable = true;
                } else {
                    g.value = joined;
                }
                out.push_back(g);
            }
            break;
        }
        case K_CREATED:
            utc(m_ctx.vcal ? "DCREATED" : "CREATED",
                m_ctx.type == XNOTE ? CXNote::PARAM_CREATION_DATE : CAL::PARAM_CREATION_DATE);
            break;
        case K_DTSTART:
            // vCalendar has no date form in this mapping for the start, so an all-day start is
            // written with 00:00:00, for example 20240310T000000. Read recognises it together with
            // the end.
            if (m_ctx.vcal && Utf8Attribute(item, StartId()) == "VALUE=DATE") {
                if (auto e = ParseUtcText(Utf8Value(item, StartId()))) {
                    GenLine g;
                    g.name = "DTSTART";
                    g.value = FormatBasic(EpochToFields(*e), true, false);  // local midnight
                    out.push_back(g);
                }
                break;
            }
            time("DTSTART", StartId());
            break;
        case K_DTEND:
            if (m_ctx.vcal && Utf8Attribute(item, CXEvent::PARAM_TIME_END) == "VALUE=DATE") {
                // Phones take an all-day end as the last minute of the last day.
                if (auto e = ParseUtcText(Utf8Value(item, CXEvent::PARAM_TIME_END))) {
                    GenLine g;
                    g.name = "DTEND";
                    // The stored end is the midnight after the last day. Sixty seconds less turn
                    // 11 March 00:00 into 20240310T235900, which Read moves back to 11 March.
                    g.value = FormatBasic(EpochToFields(*e - 60), true, false);
                    out.push_back(g);
                }
                break;
            }
            time("DTEND", CXEvent::PARAM_TIME_END);
            break;
        case K_DUE:
            time("DUE", CXTodo::PARAM_TIME_DUE);
            break;
        case K_COMPLETED:
            if (auto e = ParseUtcText(Utf8Value(item, CXTodo::PARAM_TIME_COMPLETED))) {
                // COMPLETED is a UTC date-time in both formats.
                GenLine g;
                g.name = "COMPLETED";
                g.value = UtcText(*e);
                out.push_back(g);
            }
            break;
        case K_RRULE:
            return WriteRule("RRULE", CAL::PARAM_RRULE, item);
        case K_EXRULE:
            return WriteRule("EXRULE", CAL::PARAM_EXRULE, item);
        case K_EXDATE:
            return WriteDates("EXDATE", CAL::PARAM_EXDATES, item);
        case K_RDATE:
            return WriteDates("RDATE", CAL::PARAM_RDATES, item);
        case K_ALARM:
            return WriteAlarm(item);
        case K_ATTENDEE:
            return WriteAttendees(item);
        case K_NOTE: {
            // The first line of the note becomes the summary and the full text the description, so
            // Read finds the description beginning with the summary and does not repeat the line.
            // A note of one line has the same text in both.
            std::string note = Utf8Value(item, CXNote::PARAM_NOTE);
            if (note.empty()) {
                break;
            }
            // The description is always written: a later DESCRIPTION of the original would
            // otherwise become the note's text.
            out.push_back(TextLine("SUMMARY", note.substr(0, note.find('\n'))));
            out.push_back(TextLine("DESCRIPTION", note));
            break;
        }
        default:
            break;
    }
    return out;
}

const char* ComponentName(int32_t type) {
    return type == XEVENT ? "VEVENT" : type == XTODO ? "VTODO" : "VJOURNAL";
}

// Writes all fields in the order of BuildFields. Used for new calendars; a merge asks the mapper
// for single fields instead.
std::string CalendarMapper::WriteComponent(const CXObject& item) const {
    std::string le = "\r\n";
    std::string out = std::string("BEGIN:") + ComponentName(m_ctx.type) + le;
    if (!m_ctx.vcal) {
        // DTSTAMP is required: the last modification, else the creation, else now.
        std::string stamp = Utf8Value(item, CXObject::PARAM_LAST_MODIFIED);
        if (!ParseUtcText(stamp)) {
            stamp = Utf8Value(
                item, m_ctx.type == XNOTE ? CXNote::PARAM_CREATION_DATE : CAL::PARAM_CREATION_DATE);
        }
        auto e = ParseUtcText(stamp);
        out +=
            "DTSTAMP:" + (e ? UtcText(*e) : ToUtf8(CXUtils::GetCurrentUtcTime().FormatUtcText())) +
            le;
    }
    std::string blocks;
    // Block output, meaning the alarm, is held back until all properties are out, because in
    // iCalendar the inner components follow the properties, while the alarm field comes before the
    // attendees in the list.
    for (const FieldDef& f : m_fields) {
        for (const GenLine& g : Write(f.key, item)) {
            (g.block.empty() ? out : blocks) += PhysicalText(g, le);
        }
    }
    out += blocks;
    out += std::string("END:") + ComponentName(m_ctx.type) + le;
    return out;
}

// ---- documents -------------------------------------------------------------------------------

bool IsVCal10(const Document& doc, const Component& calendar) {
    // The first VERSION line decides. A calendar without one is treated as iCalendar 2.0.
    for (size_t p : calendar.props) {
        if (doc.lines[p].name == "VERSION") {
            return SanitizeUtf8(doc.lines[p].value).find("1.0") != std::string::npos;
        }
    }
    return false;
}

// Collects the base offset and the daylight periods that ReadTime uses for local times. If there
// are several TZ lines the last one counts, and one that cannot be read leaves no offset, so local
// times become floating.
void ReadVCalZone(const Document& doc, const Component& calendar, CalContext& ctx) {
    for (size_t p : calendar.props) {
        const ContentLine& l = doc.lines[p];
        if (l.name == "TZ") {
            ctx.tzMinutes = ParseOffset(SanitizeUtf8(l.value));
        } else if (l.name == "DAYLIGHT" && ctx.daylight.size() < 200) {
            auto parts = SplitEscaped(SanitizeUtf8(l.value), ';');
            // "TRUE;+02;20240331T010000Z;20241027T010000Z" gives the offset 120 between the two
            // instants. Further parts are ignored, and an entry with an unreadable part is dropped
            // as a whole.
            if (parts.size() >= 4 && IsAsciiNoCaseEqual(parts[0], "TRUE")) {
                auto offset = ParseOffset(parts[1]);
                auto begin = ParseUtcText(parts[2]);
                auto end = ParseUtcText(parts[3]);
                if (offset && begin && end) {
                    ctx.daylight.push_back({*offset, *begin, *end});
                }
            }
        }
    }
}

// Zero means that the component is not an item. Callers use the result as a truth value.
int32_t TypeOfComponent(const std::string& name) {
    if (name == "VEVENT")
        return XEVENT;
    if (name == "VTODO")
        return XTODO;
    if (name == "VJOURNAL")
        return XNOTE;
    return 0;
}

// The property marks a component that replaces a single occurrence of a series and is not the
// series itself.
bool HasRecurrenceId(const Document& doc, const Component& comp) {
    for (size_t p : comp.props) {
        if (doc.lines[p].name == "RECURRENCE-ID") {
            return true;
        }
    }
    return false;
}

// Takes the first UID line, and gives an empty string when there is none, so components without a
// UID compare equal to each other.
std::string UidOf(const Document& doc, const Component& comp) {
    for (size_t p : comp.props) {
        if (doc.lines[p].name == "UID") {
            return SanitizeUtf8(Unescape(doc.lines[p].value));
        }
    }
    return std::string();
}

// Times bound to a zone keep the zone of the original when the item carries none.
// Times that the item carries without an attribute take the form of the original's value at
// the same index (a value the original did not have, that of its first value).
void InheritZones(const CXObject& current, CXObject& item) {
    for (int32_t id : item.GetParameterIds()) {
        if (!IsDateId(id) || current.GetValueCount(id) == 0) {
            continue;
        }
        for (int32_t i = 0; i < item.GetValueCount(id); ++i) {
            std::string inherited =
                Utf8Attribute(current, id, i < current.GetValueCount(id) ? i : 0);
            // An attribute that the item brings itself is left alone; only times without one take
            // over the original's form.
            if (inherited.empty() || !Utf8Attribute(item, id, i).empty()) {
                continue;
            }
            std::string v = Utf8Value(item, id, i);
            // In UTC text such as "20240310T093000Z" the time part begins at index 8. A value that
            // is no longer midnight would lose its 09:30 if it were written as a date, so it stays
            // without the date form.
            if (inherited == "VALUE=DATE" && v.size() >= 15 && v.substr(8, 7) != "T000000") {
                continue;  // not a date any more
            }
            SetUtf8At(item, id, i, v, inherited);
        }
    }
}

}  // namespace

// Reads each complete VCALENDAR among the roots and appends one item per accepted component.
// Format and zones are worked out once per calendar, because zone definitions apply only to the
// calendar that contains them. Problems go to the result's issues, and reading continues with the
// next component.
void ReadCalendars(const Document& doc, const FormatLimits& limits, ReadResult& result) {
    for (size_t ri : doc.roots) {
        const Component& calendar = doc.components[ri];
        size_t lineNo = doc.lines[calendar.begin].lineNo;
        if (calendar.name != "VCALENDAR") {
            result.issues.push_back({lineNo, calendar.name + " is not a calendar; skipped"});
            continue;
        }
        if (!calendar.terminated) {
            continue;
        }
        ZoneSet zones;
        CalContext base;
        base.vcal = IsVCal10(doc, calendar);
        base.zones = &zones;
        if (base.vcal) {
            ReadVCalZone(doc, calendar, base);
        } else {
            zones.AddFrom(doc, calendar);
        }
        // The UIDs of the series are collected in a pass of their own, because a changed
        // occurrence may stand before its series in the text.
        std::set<std::string> masters;
        for (size_t ci : calendar.children) {
            const Component& c = doc.components[ci];
            if (TypeOfComponent(c.name) && !HasRecurrenceId(doc, c)) {
                masters.insert(UidOf(doc, c));
            }
        }
        for (size_t ci : calendar.children) {
            const Component& comp = doc.components[ci];
            size_t at = doc.lines[comp.begin].lineNo;
            int32_t type = TypeOfComponent(comp.name);
            if (!type) {
                if (comp.name != "VTIMEZONE") {
                    result.issues.push_back({at, comp.name + " is not an item; skipped"});
                }
                continue;
            }
            if (!comp.terminated) {
                continue;
            }
            // An occurrence whose series is not in this calendar is still read, as an item of its
            // own.
            if (HasRecurrenceId(doc, comp) && masters.count(UidOf(doc, comp))) {
                continue;  // an instance of a series read from its master
            }
            if (comp.oversized) {
                continue;  // the parser named it
            }
            // Checked before the item is created, so the result never exceeds maxObjects through
            // this function. The return ends the reading of the remaining calendars too.
            if (result.items.size() >= limits.maxObjects) {
                result.issues.push_back({at, "more than " + std::to_string(limits.maxObjects) +
                                                 " objects; the rest is not read"});
                return;
            }
            // The copy keeps base free of the component's type; its zones pointer still refers to
            // the ZoneSet of this calendar, which lives until the end of the iteration.
            CalContext ctx = base;
            ctx.type = type;
            CalendarMapper mapper(ctx);
            auto item = CreateXObject(type);
            // Read needs claims to record its lines, but only a merge uses them afterwards, so
            // they are dropped here.
            Claims claims(comp);
            mapper.Read(doc, comp, *item, claims, result.issues);
            NormalizeItem(*item);
            result.items.push_back(std::move(item));
        }
    }
}

// Builds a complete calendar around one item, with no original to respect. The zone set gets no
// definitions from a document, so zoned times depend on what ZoneSet and BuiltinVTimezone know by
// themselves.
std::string WriteCalendar(const CXObject& item, bool vcal10) {
    ZoneSet zones;
    CalContext ctx;
    ctx.vcal = vcal10;
    ctx.type = item.GetType();
    ctx.zones = &zones;
    CalendarMapper mapper(ctx);
    std::string le = "\r\n";
    std::string out = "BEGIN:VCALENDAR" + le;
    out += std::string("VERSION:") + (vcal10 ? "1.0" : "2.0") + le;
    out += std::string("PRODID:") + kProdId + le;
    if (!vcal10) {
        // The set gives each zone one definition, however many times name it. vCalendar needs
        // none, because TimeLine writes zoned times in UTC there.
        std::set<std::string> tzids;
        for (int32_t id : item.GetParameterIds()) {
            if (!IsDateId(id)) {
                continue;
            }
            for (int32_t i = 0; i < item.GetValueCount(id); ++i) {
                std::string attr = Utf8Attribute(item, id, i);
                if (attr.rfind("TZID=", 0) == 0) {
                    tzids.insert(attr.substr(5));
                }
            }
        }
        for (const std::string& tzid : tzids) {
            out += BuiltinVTimezone(tzid);
        }
    }
    out += mapper.WriteComponent(item);
    out += "END:VCALENDAR" + le;
    return out;
}

// Rewrites one component of the original text for the given item. The original is read into an
// item of its own, so that the new values can be compared with the old ones field by field, and
// the claims tell which lines belong to which field. Throws FormatError if the text is refused or
// holds no complete component of the item's type.
std::string MergeCalendar(std::string_view original, const CXObject& item,
                          const FormatLimits& limits) {
    std::vector<FormatIssue> issues;
    Document doc = ParseDocument(original, limits, issues);
    // The last issue is passed on as the reason, so a refused document must have left at least
    // one.
    if (doc.refused) {
        throw FormatError(issues.back());
    }
    Text uidText;
    item.GetUID(uidText);
    std::string uid = ToUtf8(uidText);
    const Component* target = nullptr;
    const Component* targetCalendar = nullptr;
    for (size_t ri : doc.roots) {
        const Component& calendar = doc.components[ri];
        if (calendar.name != "VCALENDAR" || !calendar.terminated) {
            continue;
        }
        for (size_t ci : calendar.children) {
            const Component& comp = doc.components[ci];
            // Changed occurrences are no candidates, so the item is not merged into a single
            // occurrence of its own series.
            if (TypeOfComponent(comp.name) != item.GetType() || !comp.terminated ||
                comp.oversized || HasRecurrenceId(doc, comp)) {
                continue;
            }
            bool match = !uid.empty() && UidOf(doc, comp) == uid;
            // The first suitable component is the fallback, and the first one with the item's UID
            // replaces it. An item without a UID, or with one the original lacks, is therefore
            // merged into the first component of its type.
            if (!target || (match && UidOf(doc, *target) != uid)) {
                target = &comp;
                targetCalendar = &calendar;
            }
        }
    }
    if (!target) {
        throw FormatError(
            {0, std::string("the original holds no complete ") + ComponentName(item.GetType())});
    }
    ZoneSet zones;
    CalContext ctx;
    ctx.vcal = IsVCal10(doc, *targetCalendar);
    ctx.type = item.GetType();
    ctx.zones = &zones;
    if (ctx.vcal) {
        ReadVCalZone(doc, *targetCalendar, ctx);
    } else {
        zones.AddFrom(doc, *targetCalendar);
    }
    CalendarMapper mapper(ctx);
    auto current = CreateXObject(item.GetType());
    Claims claims(*target);
    // The mapper that reads here also writes the merged lines, so both use the same zones and
    // format. The issues of this reading are not passed to the caller.
    mapper.Read(doc, *target, *current, claims, issues);
    NormalizeItem(*current);
    // The zones are filled in on a copy because the caller's item is const. Without this step an
    // item that carries plain UTC times would turn the original's zoned times into UTC.
    auto working = CreateCopy(item);
    InheritZones(*current, *working);
    // Zones the rewritten times name that the calendar does not define yet.
    std::string newZones;
    if (!ctx.vcal) {
        std::set<std::string> tzids;
        for (const FieldDef& f : mapper.Fields()) {
            // A field that has not changed needs no new zone definition, so its zones are not
            // collected.
            if (FieldEqual(mapper, f, *current, *working)) {
                continue;
            }
            for (int32_t id : f.ids) {
                for (int32_t i = 0; i < working->GetValueCount(id); ++i) {
                    std::string attr = Utf8Attribute(*working, id, i);
                    // A zone the calendar already defines is not added a second time.
                    if (attr.rfind("TZID=", 0) == 0 && !zones.Defines(attr.substr(5))) {
                        tzids.insert(attr.substr(5));
                    }
                }
            }
        }
        for (const std::string& tzid : tzids) {
            std::string block = BuiltinVTimezone(tzid);
            // The built-in definitions use CRLF. In a document with bare line feeds the carriage
            // returns are removed, so that the inserted lines end like the others.
            if (doc.lineEnd == "\n") {
                std::string lf;
                for (char c : block) {
                    if (c != '\r') {
                        lf.push_back(c);
                    }
                }
                block = lf;
            }
            newZones += block;
        }
    }
    // New properties go in front of the first inner component, or of the END line if there is
    // none, because properties may not follow a component such as VALARM. The zone definitions go
    // before the component itself, at target->begin.
    size_t insertBefore =
        target->children.empty() ? target->end : doc.components[target->children.front()].begin;
    return MergeComponent(doc, *target, mapper, *current, claims, *working, insertBefore, newZones,
                          target->begin);
}

}  // namespace halyard::formats_detail
