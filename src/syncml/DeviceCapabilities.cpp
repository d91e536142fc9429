/*
 * Translates the property names in a client's CTCap into limits on the numbered parameters of an
 * item. BuildCapabilities picks the table for the object type and walks it; for each property it
 * asks Listed whether the client knows it and Find for the exact entry whose limits apply. Those
 * limits, or the defaults, are then written to every parameter of the property. The tables are
 * constant and no state is kept between calls.
 */
#include "syncml/DeviceCapabilities.h"

#include <initializer_list>
#include <string_view>

#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XNote.h"
#include "toolbox/XObject.h"
#include "toolbox/XTodo.h"

namespace halyard::syncml {

namespace {

// A property of the text formats and the parameters it carries.
struct PropertyParams {
    // A property name as it is compared with PropName, exactly and with case.
    std::string_view property;
    std::initializer_list<int32_t> ids;
};

// Used where the client states no limit that can be applied: 32 values per parameter, each up to
// 1048576 long.
constexpr int32_t kDefaultCount = 32;
constexpr int32_t kDefaultLength = 1 << 20;

// One property can feed many parameters: ADR covers the home and the work address, so a client
// that lists ADR gets all fourteen. A parameter missing from its table never gets limits here,
// whatever the client lists.
const PropertyParams kCardProperties[] = {
    {"FN", {CXCard::PARAM_NAME_FORMATTED}},
    {"N",
     {CXCard::PARAM_NAME_FAMILY, CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_NAME_ADDITIONAL,
      CXCard::PARAM_NAME_PREFIX, CXCard::PARAM_NAME_SUFFIX}},
    {"BDAY", {CXCard::PARAM_BIRTHDAY}},
    {"ADR",
     {CXCard::PARAM_HOME_ADDR_POST_OFFICE, CXCard::PARAM_HOME_ADDR_EXTENDED,
      CXCard::PARAM_HOME_ADDR_STREET, CXCard::PARAM_HOME_ADDR_LOCALITY,
      CXCard::PARAM_HOME_ADDR_REGION, CXCard::PARAM_HOME_ADDR_POSTAL_CODE,
      CXCard::PARAM_HOME_ADDR_COUNTRY, CXCard::PARAM_WORK_ADDR_POST_OFFICE,
      CXCard::PARAM_WORK_ADDR_EXTENDED, CXCard::PARAM_WORK_ADDR_STREET,
      CXCard::PARAM_WORK_ADDR_LOCALITY, CXCard::PARAM_WORK_ADDR_REGION,
      CXCard::PARAM_WORK_ADDR_POSTAL_CODE, CXCard::PARAM_WORK_ADDR_COUNTRY}},
    {"TEL",
     {CXCard::PARAM_HOME_PHONE, CXCard::PARAM_HOME_FAX, CXCard::PARAM_WORK_PHONE,
      CXCard::PARAM_WORK_FAX, CXCard::PARAM_CELL_PHONE, CXCard::PARAM_PAGER,
      CXCard::PARAM_OTHER_PHONE}},
    {"EMAIL", {CXCard::PARAM_INTERNET_EMAIL, CXCard::PARAM_X400_EMAIL}},
    {"TITLE", {CXCard::PARAM_TITLE}},
    {"ROLE", {CXCard::PARAM_ROLE}},
    {"ORG", {CXCard::PARAM_ORG_NAME, CXCard::PARAM_ORG_UNIT}},
    {"NOTE", {CXCard::PARAM_COMMENT}},
    {"URL", {CXCard::PARAM_URL}},
    {"GEO", {CXCard::PARAM_GEO}},
    {"X-PHONETIC-FIRST-NAME", {CXCard::PARAM_YOMI_FIRST_NAME}},
    {"X-PHONETIC-LAST-NAME", {CXCard::PARAM_YOMI_LAST_NAME}},
    {"X-WV-ID", {CXCard::PARAM_WIRELESS_VILLAGE_ID}},
    {"UID", {CXObject::PARAM_UID}},
    {"REV", {CXObject::PARAM_LAST_MODIFIED}},
    {"VERSION", {CXObject::PARAM_VERSION}},
};

// Shared by events and to-dos. DTSTART therefore carries the start parameter of both, and both are
// set whichever of the two types is asked for.
const PropertyParams kCalendarProperties[] = {
    {"UID", {CXObject::PARAM_UID}},
    {"LAST-MODIFIED", {CXObject::PARAM_LAST_MODIFIED}},
    {"DESCRIPTION", {CXCalendar::PARAM_DESCRIPTION}},
    {"PRIORITY", {CXCalendar::PARAM_PRIORITY}},
    {"STATUS", {CXCalendar::PARAM_STATUS}},
    {"SUMMARY", {CXCalendar::PARAM_SUMMARY}},
    {"CATEGORIES", {CXCalendar::PARAM_CATEGORIES}},
    {"AALARM", {CXCalendar::PARAM_TIME_REMINDER}},
    {"ATTENDEE",
     {CXCalendar::PARAM_ATTENDEE_ADDR, CXCalendar::PARAM_ATTENDEE_NAME,
      CXCalendar::PARAM_ATTENDEE_EXPECTED, CXCalendar::PARAM_ATTENDEE_ROLE,
      CXCalendar::PARAM_ATTENDEE_STATUS, CXCalendar::PARAM_ATTENDEE_RSVP}},
    {"RRULE", {CXCalendar::PARAM_RRULE}},
    {"EXDATE", {CXCalendar::PARAM_EXDATES}},
    {"EXRULE", {CXCalendar::PARAM_EXRULE}},
    {"RDATE", {CXCalendar::PARAM_RDATES}},
    {"X-OBJECT-TYPE", {CXCalendar::PARAM_OBJECT_TYPE}},
    {"DCREATED", {CXCalendar::PARAM_CREATION_DATE}},
    {"CLASS", {CXCalendar::PARAM_CLASSIFICATION}},
    {"DTSTART", {CXEvent::PARAM_TIME_START, CXTodo::PARAM_TIME_START}},
    {"DTEND", {CXEvent::PARAM_TIME_END}},
    {"LOCATION", {CXEvent::PARAM_LOCATION}},
    {"COMPLETED", {CXTodo::PARAM_TIME_COMPLETED}},
    {"DUE", {CXTodo::PARAM_TIME_DUE}},
};

// Notes use CREATED under its own name, so the DCREATED spelling rule in Listed does not come into
// play for them.
const PropertyParams kNoteProperties[] = {
    {"UID", {CXObject::PARAM_UID}},
    {"DESCRIPTION", {CXNote::PARAM_NOTE}},
    {"CREATED", {CXNote::PARAM_CREATION_DATE}},
    {"LAST-MODIFIED", {CXObject::PARAM_LAST_MODIFIED}},
};

// Other spellings of a property in CTCaps (iCalendar against vCalendar 1.0).
bool Listed(const CtCap& cap, std::string_view property) {
    // Answers only whether the property is kept. The object type has no entry of its own to look
    // for, so it is kept whenever DTSTART is listed.
    for (const CtCapProperty& p : cap.properties) {
        if (p.name == property ||
            (property == "AALARM" &&
             (p.name == "VALARM" || p.name == "DALARM" || p.name == "BEGIN")) ||
            (property == "DCREATED" && p.name == "CREATED") ||
            (property == "X-OBJECT-TYPE" && p.name == "DTSTART")) {
            return true;
        }
    }
    return false;
}

// Exact names only, unlike Listed. A client that lists VALARM keeps AALARM through Listed, but
// Find returns nullptr for it, so the alarm gets the default limits.
const CtCapProperty* Find(const CtCap& cap, std::string_view property) {
    for (const CtCapProperty& p : cap.properties) {
        if (p.name == property) {
            return &p;
        }
    }
    return nullptr;
}

bool KeepsEverything(const CtCap* cap) {
    // A CTCap that lists no property at all says nothing about the content.
    return cap == nullptr || cap->properties.empty();
}

}  // namespace

// Adds to `out` without clearing it: parameters of a skipped property keep what the record held
// before. An object type without a table leaves `out` untouched.
void BuildCapabilities(int32_t objectType, const CtCap* cap, CXObjectCapabilities* out) {
    const PropertyParams* begin = nullptr;
    size_t count = 0;
    if (objectType == XCARD) {
        begin = kCardProperties;
        count = std::size(kCardProperties);
    } else if (objectType == XEVENT || objectType == XTODO) {
        begin = kCalendarProperties;
        count = std::size(kCalendarProperties);
    } else if (objectType == XNOTE) {
        begin = kNoteProperties;
        count = std::size(kNoteProperties);
    }
    // Also guards the pointer: when `cap` is nullptr this is true, and neither the test nor the
    // lookup in the loop dereferences it.
    const bool all = KeepsEverything(cap);
    for (size_t i = 0; i < count; ++i) {
        const PropertyParams& p = begin[i];
        // The identifying and bookkeeping properties always travel.
        const bool always = p.property == "UID" || p.property == "REV" ||
                            p.property == "LAST-MODIFIED" || p.property == "VERSION";
        if (!all && !always && !Listed(*cap, p.property)) {
            continue;
        }
        const CtCapProperty* listed = all ? nullptr : Find(*cap, p.property);
        for (int32_t id : p.ids) {
            // MaxOccur counts the occurrences of the whole property, so it can only be applied
            // when one parameter takes them all. TITLE with MaxOccur 1 gets a count of 1; TEL with
            // MaxOccur 3 keeps 32 for each of its seven parameters, as the 3 does not say how many
            // may be home or work numbers.
            int32_t valueCount = kDefaultCount;
            // A single-occurrence property of one parameter holds one value.
            if (listed != nullptr && listed->maxOccur > 0 && p.ids.size() == 1) {
                valueCount = listed->maxOccur;
            }
            // Unlike the count, MaxSize goes to each parameter in full: ORG with MaxSize 256
            // allows 256 for the name and 256 for the unit. This holds for the properties that
            // always travel too, if the client lists them.
            const int32_t length =
                listed != nullptr && listed->maxSize > 0 ? listed->maxSize : kDefaultLength;
            out->SetMaxValueCount(id, valueCount);
            out->SetMaxLength(id, length);
            out->SetAccess(id, CXObjectCapabilities::ACCESS_READ_WRITE);
        }
    }
}

}  // namespace halyard::syncml
