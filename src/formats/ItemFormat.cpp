/*
 * Picks the reader, writer or merger for a text format and does the vCard side of reading and
 * merging itself. Apart from plain text, input goes through ParseDocument, and the mapping code
 * works on the resulting components and line indices. A merge reads the original into a second
 * item, along with a record of which lines each field came from, and passes both to
 * MergeComponent, which compares that item with the caller's. Limits and unreadable objects become
 * issues when reading, while writing and merging throw FormatError.
 */
#include "formats/ItemFormat.h"

#include "formats/Calendar_p.h"
#include "formats/ContentLine_p.h"
#include "formats/Mapping_p.h"
#include "formats/VCard_p.h"
#include "platform/Text.h"
#include "toolbox/XCard.h"
#include "toolbox/XNote.h"

namespace halyard {

using namespace formats_detail;

namespace {

// Strips spaces and tabs at both ends and also upper-cases the result, which is why callers
// compare with upper-case literals.
std::string Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return UpperAscii(s);
}

bool IsVCardFormat(ItemFormat f) {
    return f == ItemFormat::VCard21 || f == ItemFormat::VCard30 || f == ItemFormat::VCard40;
}

// Whatever is not 2.1 or 3.0 comes out as 4.0, so a caller has to check IsVCardFormat first.
VCardVersion VersionOfFormat(ItemFormat f) {
    return f == ItemFormat::VCard21   ? VCardVersion::V21
           : f == ItemFormat::VCard30 ? VCardVersion::V30
                                      : VCardVersion::V40;
}

// Only the VCARD components, each read with its own VERSION.
void ReadCards(const Document& doc, const FormatLimits& limits, ReadResult& result) {
    for (size_t ci : doc.roots) {
        const Component& comp = doc.components[ci];
        size_t lineNo = doc.lines[comp.begin].lineNo;
        if (comp.name != "VCARD") {
            result.issues.push_back({lineNo, comp.name + " is not a vCard; skipped"});
            continue;
        }
        if (!comp.terminated) {
            continue;  // the parser named it already
        }
        if (comp.oversized) {
            continue;  // the parser named it
        }
        // Tested after the skips above, so broken or foreign objects do not use up the limit. With
        // maxObjects 2, a third complete card adds the issue and ends the reading, while exactly
        // two cards give no issue.
        if (result.items.size() >= limits.maxObjects) {
            result.issues.push_back({lineNo, "more than " + std::to_string(limits.maxObjects) +
                                                 " objects; the rest is not read"});
            return;
        }
        // The version comes from the card itself, so one text may mix 2.1, 3.0 and 4.0 cards.
        VCardMapper mapper(VCardVersionOf(doc, comp));
        auto item = CreateXObject(XCARD);
        // Read needs somewhere to record its lines; plain reading drops the record afterwards, a
        // merge uses it.
        Claims claims(comp);
        mapper.Read(doc, comp, *item, claims, result.issues);
        NormalizeItem(*item);
        result.items.push_back(std::move(item));
    }
}

// Finds the component a merge will change. The result points into doc.components, so it is valid
// only as long as `doc` is; null means that no complete component has this name.
const Component* FindTarget(const Document& doc, const char* name, const CXObject& item) {
    Text uid;
    item.GetUID(uid);
    std::string wanted = ToUtf8(uid);
    const Component* first = nullptr;
    for (size_t ci : doc.roots) {
        const Component& comp = doc.components[ci];
        if (comp.name != name || !comp.terminated || comp.oversized) {
            continue;
        }
        if (!first) {
            first = &comp;
        }
        // Without a UID to look for, the first complete component is the answer.
        if (wanted.empty()) {
            break;
        }
        // The line's value is unescaped and sanitized before the comparison, so a UID written as
        // "a\,b" matches an item whose UID is "a,b". Letter case counts.
        for (size_t p : comp.props) {
            if (doc.lines[p].name == "UID" &&
                SanitizeUtf8(Unescape(doc.lines[p].value)) == wanted) {
                return &comp;
            }
        }
    }
    // Also reached when the item has a UID that no component carries: the first complete one is
    // changed then.
    return first;
}

std::string MergeCard(std::string_view original, const CXObject& item, const FormatLimits& limits) {
    std::vector<FormatIssue> issues;
    Document doc = ParseDocument(original, limits, issues);
    if (doc.refused) {
        // Takes the last issue as the reason, so a refusing parser must have added at least one.
        throw FormatError(issues.back());
    }
    const Component* comp = FindTarget(doc, "VCARD", item);
    if (!comp) {
        throw FormatError({0, "the original holds no complete vCard"});
    }
    // The card's own version decides how changed lines are written, so they fit the lines that
    // stay.
    VCardMapper mapper(VCardVersionOf(doc, *comp));
    auto current = CreateXObject(XCARD);
    Claims claims(*comp);
    // `current` is what the original says now. It has to be read and normalized the same way as in
    // ReadCards, or fields nobody touched would look changed.
    mapper.Read(doc, *comp, *current, claims, issues);
    NormalizeItem(*current);
    // New lines go in front of the first sub-component (an embedded AGENT card, say): a
    // component left open inside would take them.
    size_t insertBefore =
        comp->children.empty() ? comp->end : doc.components[comp->children.front()].begin;
    return MergeComponent(doc, *comp, mapper, *current, claims, item, insertBefore);
}

}  // namespace

// An explicit `version` wins over a version parameter inside the type. Both texts are upper-cased
// first, so the searches below ignore letter case.
std::optional<ItemFormat> FormatFromMimeType(std::string_view mimeType, std::string_view version) {
    std::string type = Trimmed(mimeType);
    std::string ver = Trimmed(version);
    size_t semi = type.find(';');
    if (semi != std::string::npos) {
        std::string params = type.substr(semi);
        size_t v = params.find("VERSION=");
        if (v != std::string::npos && ver.empty()) {
            // Skips the 8 characters of "VERSION=". For text/vcard; version="4.0" this leaves
            // "4.0" in its quotes; the opening quote is removed next, and the closing one does no
            // harm because only the start of the text is compared.
            ver = Trimmed(params.substr(v + 8));
            if (!ver.empty() && ver.front() == '"') {
                ver.erase(0, 1);
            }
        }
        type = Trimmed(type.substr(0, semi));
    }
    if (type == "TEXT/X-VCARD") {
        return ItemFormat::VCard21;
    }
    if (type == "TEXT/VCARD" || type == "TEXT/DIRECTORY") {
        // Only a version starting with "4.0" selects vCard 4.0; an empty or different one gives
        // 3.0.
        return ver.rfind("4.0", 0) == 0 ? ItemFormat::VCard40 : ItemFormat::VCard30;
    }
    if (type == "TEXT/CALENDAR") {
        return ItemFormat::ICalendar20;
    }
    if (type == "TEXT/X-VCALENDAR") {
        return ItemFormat::VCalendar10;
    }
    if (type == "TEXT/PLAIN") {
        return ItemFormat::PlainText;
    }
    return std::nullopt;
}

std::string_view MimeTypeOf(ItemFormat format) {
    switch (format) {
        case ItemFormat::VCard21:
            return "text/x-vcard";
        case ItemFormat::VCard30:
        case ItemFormat::VCard40:
            return "text/vcard";
        case ItemFormat::ICalendar20:
            return "text/calendar";
        case ItemFormat::VCalendar10:
            return "text/x-vcalendar";
        case ItemFormat::PlainText:
            break;
    }
    return "text/plain";
}

std::string_view VersionOf(ItemFormat format) {
    switch (format) {
        case ItemFormat::VCard21:
            return "2.1";
        case ItemFormat::VCard30:
            return "3.0";
        case ItemFormat::VCard40:
            return "4.0";
        case ItemFormat::ICalendar20:
            return "2.0";
        case ItemFormat::VCalendar10:
            return "1.0";
        case ItemFormat::PlainText:
            break;
    }
    return "";
}

ItemFormat DetectFormat(std::string_view text) {
    // Only the head of the text is looked at: BEGIN and VERSION come first in every writer.
    std::string_view head = text.substr(0, std::min<size_t>(text.size(), 64 * 1024));
    std::vector<FormatIssue> ignored;
    FormatLimits limits;
    // The cut at 64 KiB can separate an object from its END line. The loop therefore does not ask
    // for `terminated`: BEGIN and VERSION are enough here.
    Document doc = ParseDocument(head, limits, ignored);
    for (size_t ci : doc.roots) {
        const Component& comp = doc.components[ci];
        // Other top-level components are passed over, so the first card or calendar decides even
        // if something else precedes it.
        if (comp.name != "VCARD" && comp.name != "VCALENDAR") {
            continue;
        }
        std::string version;
        for (size_t p : comp.props) {
            if (doc.lines[p].name == "VERSION") {
                version = Trimmed(doc.lines[p].value);
                break;
            }
        }
        if (comp.name == "VCARD") {
            // Prefix comparison, so text after the number does not matter. A missing VERSION
            // leaves the string empty and falls through to 2.1.
            return version.rfind("4.0", 0) == 0   ? ItemFormat::VCard40
                   : version.rfind("3.0", 0) == 0 ? ItemFormat::VCard30
                                                  : ItemFormat::VCard21;
        }
        return version.rfind("1.0", 0) == 0 ? ItemFormat::VCalendar10 : ItemFormat::ICalendar20;
    }
    return ItemFormat::PlainText;
}

bool CanHold(ItemFormat format, int32_t objectType) {
    if (IsVCardFormat(format)) {
        return objectType == XCARD;
    }
    if (format == ItemFormat::ICalendar20) {
        return objectType == XEVENT || objectType == XTODO || objectType == XNOTE;
    }
    if (format == ItemFormat::VCalendar10) {
        return objectType == XEVENT || objectType == XTODO;
    }
    return objectType == XNOTE;
}

std::string FormatIssue::Describe() const {
    return line == 0 ? message : "line " + std::to_string(line) + ": " + message;
}

// The base class is initialized before the member, so Describe() reads the issue before it is
// moved from.
FormatError::FormatError(FormatIssue issue)
    : std::runtime_error(issue.Describe()), m_issue(std::move(issue)) {}

ReadResult ReadItems(std::string_view text, ItemFormat format, const FormatLimits& limits) {
    ReadResult result;
    if (format == ItemFormat::PlainText) {
        // Plain text does not pass through the parser, so the size limit has to be checked here.
        // Empty text is within it and gives one empty note.
        if (text.size() > limits.maxInputBytes) {
            result.issues.push_back({0, "the note has " + std::to_string(text.size()) +
                                            " bytes, more than the limit of " +
                                            std::to_string(limits.maxInputBytes)});
            return result;
        }
        auto note = CreateXObject(XNOTE);
        note->SetValue(CXNote::PARAM_NOTE, FromUtf8(text));
        result.items.push_back(std::move(note));
        return result;
    }
    Document doc = ParseDocument(text, limits, result.issues);
    // The parser has already put the reason into result.issues.
    if (doc.refused) {
        return result;
    }
    if (IsVCardFormat(format)) {
        ReadCards(doc, limits, result);
    } else {
        ReadCalendars(doc, limits, result);
    }
    // Only for a text without any top-level component. A calendar read as vCard has a root, so
    // ReadCards reports it as skipped and this message is not added.
    if (doc.roots.empty()) {
        result.issues.push_back({0, IsVCardFormat(format) ? "no BEGIN:VCARD in the text"
                                                          : "no BEGIN:VCALENDAR in the text"});
    }
    return result;
}

std::string WriteItem(const CXObject& item, ItemFormat format) {
    // Checked before anything is written, so the branches below can rely on the item's type
    // fitting the format.
    if (!CanHold(format, item.GetType())) {
        throw FormatError({0, "a " + ToUtf8(GetXObjectTypeName(item.GetType())) +
                                  " item cannot be written as " + std::string(MimeTypeOf(format)) +
                                  " " + std::string(VersionOf(format))});
    }
    if (IsVCardFormat(format)) {
        return VCardMapper(VersionOfFormat(format)).WriteCard(item);
    }
    if (format == ItemFormat::PlainText) {
        Text note;
        item.GetValue(CXNote::PARAM_NOTE, note);
        return ToUtf8(note);
    }
    return WriteCalendar(item, format == ItemFormat::VCalendar10);
}

std::string MergeItem(std::string_view original, const CXObject& item, const FormatLimits& limits) {
    // The original's content decides the format; the caller has no say in it.
    ItemFormat format = DetectFormat(original);
    if (!CanHold(format, item.GetType())) {
        throw FormatError({0, "the original (" + std::string(MimeTypeOf(format)) +
                                  ") cannot hold a " + ToUtf8(GetXObjectTypeName(item.GetType())) +
                                  " item"});
    }
    if (IsVCardFormat(format)) {
        return MergeCard(original, item, limits);
    }
    // Plain text has no properties to keep, so the item's note replaces the whole original.
    if (format == ItemFormat::PlainText) {
        return WriteItem(item, format);
    }
    return MergeCalendar(original, item, limits);
}

}  // namespace halyard
