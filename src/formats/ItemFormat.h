// The item model in the text formats that phones and PIMs speak: vCard 2.1, 3.0 and 4.0 for
// contacts (XCARD), iCalendar 2.0 and vCalendar 1.0 for events (XEVENT) and tasks (XTODO),
// iCalendar VJOURNAL and plain text for notes (XNOTE).
//
// Three operations, all on UTF-8 text (a vCard 2.1 value in another CHARSET is converted on
// reading):
//   ReadItems   text -> items, each with the parameters the format maps (docs/formats.md);
//   WriteItem   item -> a complete text of one object in a chosen format and version;
//   MergeItem   original text + item -> new text: only the mapped properties whose values differ
//               between the original and the item are rewritten, added or removed; every other
//               line (unknown and X- properties, photos, parameters of untouched properties,
//               other components such as VTIMEZONE and RECURRENCE-ID instances) stays byte for
//               byte as it was, in its order.
//
// Times. Date-time parameters hold UTC texts ("%Y%m%dT%H%M%SZ"). How a value was written is kept
// in the value's attribute, so that writing it again keeps its meaning:
//   ""                  UTC;
//   "TZID=<zone id>"    bound to that zone (resolved through the object's VTIMEZONE, else the tz
//                       database); written back in that zone with its TZID (and the VTIMEZONE of
//                       the zone when the writer has one);
//   "FLOATING"          a local time without zone, read in the machine's zone, written back as a
//                       local time without zone;
//   "VALUE=DATE"        a date (all-day); the text is the date at 00:00:00Z. An all-day event also
//                       has the Object Type "EVENT" and an end that is the day after its last day.
// Multi-valued date parameters (exception and recurrence dates) carry one attribute per value.
//
// Recurrence. The Reccurence Rule and Exception Rule parameters hold rule texts of the engine's
// grammar (toolbox/XRecurrencyRule.h). An iCalendar RRULE that the grammar can express is
// converted both ways. One it cannot express is read as the nearest expressible rule and its
// original text is kept as the attribute "RRULE=<original>" of the rule value; writing or merging
// an item whose rule is still that nearest rule writes the original RRULE again, so the PIM side
// never sees its rule changed. docs/formats.md lists the forms this affects.
//
// Bad input. Every reader takes untrusted bytes. Input larger than FormatLimits allows is
// refused; reading stops after maxLines lines or maxObjects objects; an object with more than
// maxLinesPerObject lines is scanned for its END but not kept. Nothing recurses on the input and
// parsing is linear. A broken object (unterminated, beyond the limits) is skipped and named in
// the issues; the others are read.
//
// Thread safety: the functions may be called from several threads. Their one shared state is a
// cache of the last 32 VTIMEZONEs parsed (by text) and of tz database zones, behind one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "toolbox/XObject.h"

namespace halyard {

enum class ItemFormat : int32_t {
    VCard21,      // text/x-vcard
    VCard30,      // text/vcard (VERSION:3.0)
    VCard40,      // text/vcard;version=4.0
    ICalendar20,  // text/calendar
    VCalendar10,  // text/x-vcalendar
    PlainText,    // text/plain (notes)
};

// The format of a MIME type as phones advertise it: "text/x-vcard" vCard 2.1, "text/vcard"
// vCard 3.0 (4.0 when `version` or a "version=" parameter of the type says "4.0"),
// "text/calendar" iCalendar 2.0, "text/x-vcalendar" vCalendar 1.0, "text/plain" plain text.
// Letter case and blanks around the type do not matter. Nullopt for any other type.
std::optional<ItemFormat> FormatFromMimeType(std::string_view mimeType,
                                             std::string_view version = {});
// The MIME type ("text/vcard" for both 3.0 and 4.0) and the VERSION text ("" for plain text).
std::string_view MimeTypeOf(ItemFormat format);
std::string_view VersionOf(ItemFormat format);
// The format of a text by its content: the first BEGIN (VCARD or VCALENDAR) and the VERSION of
// that object; a text without BEGIN:VCARD or BEGIN:VCALENDAR in its first lines is plain text.
// vCard without VERSION counts as 2.1, a calendar without VERSION as iCalendar 2.0.
ItemFormat DetectFormat(std::string_view text);
// Whether `format` holds items of `objectType` (XCARD in the vCards; XEVENT and XTODO in both
// calendar formats; XNOTE in iCalendar and plain text).
bool CanHold(ItemFormat format, int32_t objectType);

// A problem found in the input: the 1-based line of the input where it was found (the first line
// of the property or object concerned; 0 for the input as a whole) and what it is.
struct FormatIssue {
    size_t line = 0;
    std::string message;
    // "line 12: <message>", or the message alone for line 0.
    std::string Describe() const;
};

// Raised by WriteItem and MergeItem when they cannot do what was asked.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(FormatIssue issue);
    const FormatIssue& Issue() const { return m_issue; }

private:
    FormatIssue m_issue;
};

// Bounds on untrusted input. An input beyond them is refused whole (one issue, no items).
struct FormatLimits {
    size_t maxInputBytes = 64u << 20;   // the whole text
    size_t maxLines = 2'000'000;        // logical lines of the whole text
    size_t maxObjects = 200'000;        // items in one text
    size_t maxLinesPerObject = 20'000;  // properties of one object, its sub-components included
};

struct ReadResult {
    // The items read, in the order of the text. Each has its parameters; bookkeeping fields
    // (LUIDs, GUID, operation, origin) are left as CreateXObject makes them.
    std::vector<std::unique_ptr<CXObject>> items;
    // Everything skipped or read leniently. Items are still usable when issues exist.
    std::vector<FormatIssue> issues;
};

// Reads every object of the text that `format` holds. The vCard formats read any vCard version
// (the VERSION line decides); both calendar formats read either calendar version likewise; plain
// text gives one note with the whole text. An object of a type the format does not hold
// (VFREEBUSY, say) is skipped with an issue; RECURRENCE-ID instances of a series are not items
// (they stay in the text for MergeItem).
ReadResult ReadItems(std::string_view text, ItemFormat format, const FormatLimits& limits = {});

// A complete text of one object (VCARD, or VCALENDAR with the VEVENT, VTODO or VJOURNAL and the
// VTIMEZONEs its times name) in `format`, lines folded at 75 octets and ended with CRLF.
// Throws FormatError when the format cannot hold the item's type.
std::string WriteItem(const CXObject& item, ItemFormat format);

// Writes `item` onto `original` (one vCard or one calendar text, in any version; its own version
// is kept). The object changed is the one whose UID equals the item's, else the first object of
// the item's type. Throws FormatError when the original cannot be read or holds no such object.
std::string MergeItem(std::string_view original, const CXObject& item,
                      const FormatLimits& limits = {});

}  // namespace halyard
