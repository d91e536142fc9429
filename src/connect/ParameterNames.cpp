/*
 * Translates between the text keys of item parameters and their numeric ids, and checks assigned
 * values before they are accepted. Constant tables pair names with ids; ParamTables picks those of
 * an object type, and both directions of lookup walk them in order, so the first match wins.
 * ParseParamAssignments splits each word at its equals sign, resolves the key through ParamIdOf
 * and hands the value to ParamValueProblem, which examines only what IsDateParam marks as a date.
 * Nothing is kept between calls.
 */
#include "connect/ParameterNames.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "connect/SyncDatabases.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"
#include "toolbox/XObject.h"
#include "toolbox/XTodo.h"
#include "toolbox/XUtils.h"

namespace halyard::connect {

namespace {

// One row of a name table. The name points to a string literal, so rows can be handed around by
// pointer for the life of the program.
struct ParamName {
    const char* name;
    int32_t id;
};

// These rows are appended for every type, even one that ParamTables does not recognise.
const ParamName kCommonParams[] = {
    {"LAST_MODIFIED", CXObject::PARAM_LAST_MODIFIED},
    {"VERSION", CXObject::PARAM_VERSION},
};
const ParamName kCardParams[] = {
    {"NAME_FORMATTED", CXCard::PARAM_NAME_FORMATTED},
    {"NAME_FAMILY", CXCard::PARAM_NAME_FAMILY},
    {"NAME_GIVEN", CXCard::PARAM_NAME_GIVEN},
    {"NAME_ADDITIONAL", CXCard::PARAM_NAME_ADDITIONAL},
    {"NAME_PREFIX", CXCard::PARAM_NAME_PREFIX},
    {"NAME_SUFFIX", CXCard::PARAM_NAME_SUFFIX},
    {"BIRTHDAY", CXCard::PARAM_BIRTHDAY},
    {"HOME_ADDR_POST_OFFICE", CXCard::PARAM_HOME_ADDR_POST_OFFICE},
    {"HOME_ADDR_EXTENDED", CXCard::PARAM_HOME_ADDR_EXTENDED},
    {"HOME_ADDR_STREET", CXCard::PARAM_HOME_ADDR_STREET},
    {"HOME_ADDR_LOCALITY", CXCard::PARAM_HOME_ADDR_LOCALITY},
    {"HOME_ADDR_REGION", CXCard::PARAM_HOME_ADDR_REGION},
    {"HOME_ADDR_POSTAL_CODE", CXCard::PARAM_HOME_ADDR_POSTAL_CODE},
    {"HOME_ADDR_COUNTRY", CXCard::PARAM_HOME_ADDR_COUNTRY},
    {"WORK_ADDR_POST_OFFICE", CXCard::PARAM_WORK_ADDR_POST_OFFICE},
    {"WORK_ADDR_EXTENDED", CXCard::PARAM_WORK_ADDR_EXTENDED},
    {"WORK_ADDR_STREET", CXCard::PARAM_WORK_ADDR_STREET},
    {"WORK_ADDR_LOCALITY", CXCard::PARAM_WORK_ADDR_LOCALITY},
    {"WORK_ADDR_REGION", CXCard::PARAM_WORK_ADDR_REGION},
    {"WORK_ADDR_POSTAL_CODE", CXCard::PARAM_WORK_ADDR_POSTAL_CODE},
    {"WORK_ADDR_COUNTRY", CXCard::PARAM_WORK_ADDR_COUNTRY},
    {"HOME_PHONE", CXCard::PARAM_HOME_PHONE},
    {"HOME_FAX", CXCard::PARAM_HOME_FAX},
    {"WORK_PHONE", CXCard::PARAM_WORK_PHONE},
    {"WORK_FAX", CXCard::PARAM_WORK_FAX},
    {"CELL_PHONE", CXCard::PARAM_CELL_PHONE},
    {"PAGER", CXCard::PARAM_PAGER},
    {"INTERNET_EMAIL", CXCard::PARAM_INTERNET_EMAIL},
    {"X400_EMAIL", CXCard::PARAM_X400_EMAIL},
    {"TITLE", CXCard::PARAM_TITLE},
    {"ROLE", CXCard::PARAM_ROLE},
    {"ORG_NAME", CXCard::PARAM_ORG_NAME},
    {"ORG_UNIT", CXCard::PARAM_ORG_UNIT},
    {"COMMENT", CXCard::PARAM_COMMENT},
    {"URL", CXCard::PARAM_URL},
    {"OTHER_PHONE", CXCard::PARAM_OTHER_PHONE},
    {"YOMI_FIRST_NAME", CXCard::PARAM_YOMI_FIRST_NAME},
    {"YOMI_LAST_NAME", CXCard::PARAM_YOMI_LAST_NAME},
    {"GEO", CXCard::PARAM_GEO},
    {"ACCURACY", CXCard::PARAM_ACCURACY},
    {"GEODETIC_DATUM", CXCard::PARAM_GEODETIC_DATUM},
    {"WIRELESS_VILLAGE_ID", CXCard::PARAM_WIRELESS_VILLAGE_ID},
};
// Shared by events and to-dos. Each of those types puts its own table in front of this one, which
// decides the order that ParamIdsOf returns.
const ParamName kCalendarParams[] = {
    {"DESCRIPTION", CXCalendar::PARAM_DESCRIPTION},
    {"PRIORITY", CXCalendar::PARAM_PRIORITY},
    {"STATUS", CXCalendar::PARAM_STATUS},
    {"SUMMARY", CXCalendar::PARAM_SUMMARY},
    {"CATEGORIES", CXCalendar::PARAM_CATEGORIES},
    {"TIME_REMINDER", CXCalendar::PARAM_TIME_REMINDER},
    {"ATTENDEE_ADDR", CXCalendar::PARAM_ATTENDEE_ADDR},
    {"ATTENDEE_NAME", CXCalendar::PARAM_ATTENDEE_NAME},
    {"ATTENDEE_EXPECTED", CXCalendar::PARAM_ATTENDEE_EXPECTED},
    {"ATTENDEE_ROLE", CXCalendar::PARAM_ATTENDEE_ROLE},
    {"ATTENDEE_STATUS", CXCalendar::PARAM_ATTENDEE_STATUS},
    {"ATTENDEE_RSVP", CXCalendar::PARAM_ATTENDEE_RSVP},
    {"RRULE", CXCalendar::PARAM_RRULE},
    {"EXDATES", CXCalendar::PARAM_EXDATES},
    {"EXRULE", CXCalendar::PARAM_EXRULE},
    {"RDATES", CXCalendar::PARAM_RDATES},
    {"OBJECT_TYPE", CXCalendar::PARAM_OBJECT_TYPE},
    {"CREATION_DATE", CXCalendar::PARAM_CREATION_DATE},
    {"CLASSIFICATION", CXCalendar::PARAM_CLASSIFICATION},
};
// TIME_START is also an event name, but with a constant of another class, so a name can be
// resolved only together with its object type.
const ParamName kTodoParams[] = {
    {"TIME_COMPLETED", CXTodo::PARAM_TIME_COMPLETED},
    {"TIME_DUE", CXTodo::PARAM_TIME_DUE},
    {"TIME_START", CXTodo::PARAM_TIME_START},
};
const ParamName kEventParams[] = {
    {"TIME_START", CXEvent::PARAM_TIME_START},
    {"TIME_END", CXEvent::PARAM_TIME_END},
    {"LOCATION", CXEvent::PARAM_LOCATION},
};
// CREATION_DATE also stands in the calendar table with its own constant. No type uses both tables,
// so the two never compete in one lookup.
const ParamName kNoteParams[] = {
    {"NOTE", CXNote::PARAM_NOTE},
    {"CREATION_DATE", CXNote::PARAM_CREATION_DATE},
};
const ParamName kMailParams[] = {
    {"FROM_NAME", CXMail::PARAM_FROM_NAME},
    {"FROM_ADDR", CXMail::PARAM_FROM_ADDR},
    {"TO_NAME", CXMail::PARAM_TO_NAME},
    {"TO_ADDR", CXMail::PARAM_TO_ADDR},
    {"CC_NAME", CXMail::PARAM_CC_NAME},
    {"CC_ADDR", CXMail::PARAM_CC_ADDR},
    {"BCC_NAME", CXMail::PARAM_BCC_NAME},
    {"BCC_ADDR", CXMail::PARAM_BCC_ADDR},
    {"REPLY_TO_NAME", CXMail::PARAM_REPLY_TO_NAME},
    {"REPLY_TO_ADDR", CXMail::PARAM_REPLY_TO_ADDR},
    {"RECEIPT_TO_NAME", CXMail::PARAM_RECEIPT_TO_NAME},
    {"RECEIPT_TO_ADDR", CXMail::PARAM_RECEIPT_TO_ADDR},
    {"SUBJECT", CXMail::PARAM_SUBJECT},
    {"PRIORITY", CXMail::PARAM_PRIORITY},
    {"MIME_VERSION", CXMail::PARAM_MIME_VERSION},
    {"CONTENT_TYPE", CXMail::PARAM_CONTENT_TYPE},
    {"CONTENT", CXMail::PARAM_CONTENT},
    {"ATTACHMENT_TYPE", CXMail::PARAM_ATTACHMENT_TYPE},
    {"ATTACHMENT_CHARSET", CXMail::PARAM_ATTACHMENT_CHARSET},
    {"ATTACHMENT_FILENAME", CXMail::PARAM_ATTACHMENT_FILENAME},
    {"ATTACHMENT_CONTENT", CXMail::PARAM_ATTACHMENT_CONTENT},
    {"PARENT_FOLDER", CXMail::PARAM_PARENT_FOLDER},
    {"IS_READ", CXMail::PARAM_IS_READ},
    {"MSG_ID", CXMail::PARAM_MSG_ID},
    {"DATE", CXMail::PARAM_DATE},
};

// The parameter tables that apply to items of a type, most specific first.
std::vector<std::pair<const ParamName*, size_t>> ParamTables(int32_t type) {
    std::vector<std::pair<const ParamName*, size_t>> tables;
    // The parameter must stay a reference to the array: taken by value it would decay to a
    // pointer, and std::size would no longer compile. The pair stored is a view of the static
    // table, not a copy.
    auto add = [&tables](const auto& table) { tables.emplace_back(table, std::size(table)); };
    switch (type) {
        case XCARD:
            add(kCardParams);
            break;
        case XTODO:
            add(kTodoParams);
            add(kCalendarParams);
            break;
        case XEVENT:
            add(kEventParams);
            add(kCalendarParams);
            break;
        case XNOTE:
            add(kNoteParams);
            break;
        case XMAIL:
            add(kMailParams);
            break;
        // An unknown type is no error here. It ends up with the common table alone, so "VERSION"
        // still resolves while "SUMMARY" does not.
        default:
            break;
    }
    add(kCommonParams);
    return tables;
}

}  // namespace

// The id that a store key names for the type: a parameter name or a decimal id.
std::optional<int32_t> ParamIdOf(int32_t type, const std::string& key) {
    // At most nine digits means at most 999999999, which fits int32_t, so std::stoi cannot throw.
    // Signs, blanks and longer numbers fall through to the name search. A decimal id is not looked
    // up in the tables: "12345" is returned for any type, and "007" gives 7.
    if (!key.empty() && key.size() < 10 &&
        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::stoi(key);
    }
    for (const auto& [table, size] : ParamTables(type)) {
        for (size_t i = 0; i < size; ++i) {
            // The comparison is exact, so "Summary" does not find "SUMMARY".
            if (key == table[i].name) {
                return table[i].id;
            }
        }
    }
    return std::nullopt;
}

// For an event this gives the 3 event ids, then the 19 calendar ids, then the 2 common ones, 24 in
// all. Ids are not deduplicated.
std::vector<int32_t> ParamIdsOf(int32_t type) {
    std::vector<int32_t> ids;
    for (const auto& [table, size] : ParamTables(type)) {
        for (size_t i = 0; i < size; ++i) {
            ids.push_back(table[i].id);
        }
    }
    return ids;
}

// The decimal fallback lets an unnamed id survive a round trip through ParamIdOf, provided it is
// not negative and has fewer than ten digits.
std::string ParamKeyOf(int32_t type, int32_t id) {
    for (const auto& [table, size] : ParamTables(type)) {
        for (size_t i = 0; i < size; ++i) {
            if (table[i].id == id) {
                return table[i].name;
            }
        }
    }
    return std::to_string(id);
}

// Ids are compared only under their own type, because the constants come from different classes
// and a bare number does not tell which parameter is meant.
bool IsDateParam(int32_t type, int32_t id) {
    if (id == CXObject::PARAM_LAST_MODIFIED) {
        return true;
    }
    switch (type) {
        case XEVENT:
        case XTODO:
            // The recurrence rules RRULE and EXRULE are left out because they hold rules rather
            // than dates, so their text is not checked.
            return id == CXCalendar::PARAM_TIME_REMINDER || id == CXCalendar::PARAM_EXDATES ||
                   id == CXCalendar::PARAM_RDATES || id == CXCalendar::PARAM_CREATION_DATE ||
                   (type == XEVENT &&
                    (id == CXEvent::PARAM_TIME_START || id == CXEvent::PARAM_TIME_END)) ||
                   (type == XTODO &&
                    (id == CXTodo::PARAM_TIME_START || id == CXTodo::PARAM_TIME_DUE ||
                     id == CXTodo::PARAM_TIME_COMPLETED));
        case XNOTE:
            return id == CXNote::PARAM_CREATION_DATE;
        case XMAIL:
            return id == CXMail::PARAM_DATE;
        // Cards and unknown types have only the LAST_MODIFIED test above.
        default:
            return false;
    }
}

std::string ParamValueProblem(int32_t type, int32_t id, const std::string& value) {
    if (!IsDateParam(type, id)) {
        return {};
    }
    // This does no bounds check of its own. The size tests below must come first, or the iterators
    // would run past the end of the value.
    auto digits = [&](size_t from, size_t to) {
        return std::all_of(value.begin() + from, value.begin() + to,
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    bool form = value.size() == 8 ? digits(0, 8) : false;
    // In "20240131T093000Z" the date fills positions 0 to 7, 'T' is at 8, the time fills 9 to 14
    // and 'Z' is at 15. Any other length leaves the form false, so two dates joined by a comma (17
    // characters) are refused, as is an empty value.
    if (value.size() == 15 || value.size() == 16) {
        form = digits(0, 8) && value[8] == 'T' && digits(9, 15) &&
               (value.size() == 15 || value[15] == 'Z');
    }
    if (form) {
        CDateTime dt;
        CXUtils::UtcTextToDateTime(FromUtf8(value), dt, true);
        // This runs only once the form has held, so the pieces it cuts are pure digits and
        // std::stoi cannot throw.
        const auto number = [&](size_t at, size_t length) {
            return std::stoi(value.substr(at, length));
        };
        // The conversion rolls over a 25th hour or a 32nd day; a real date reads back the same.
        form =
            dt.GetStatus() == CDateTime::valid && number(4, 2) >= 1 && number(4, 2) <= 12 &&
            number(6, 2) >= 1 && number(6, 2) <= 31 &&
            (value.size() == 8 || (number(9, 2) < 24 && number(11, 2) < 60 && number(13, 2) < 60));
    }
    if (form) {
        return {};
    }
    return "'" + value + "' is not a date: YYYYMMDD, or YYYYMMDDThhmmssZ in UTC";
}

// Entries are appended and `params` is not cleared, so pass it in empty: the final test for
// missing content looks at the whole vector. With `content` false any word is refused, and an
// empty list succeeds.
bool ParseParamAssignments(int32_t type, const std::vector<std::string>& words, bool content,
                           std::vector<std::pair<int32_t, std::string>>& params,
                           std::string& problem) {
    const std::string typeName = TypeName(type);
    for (const std::string& word : words) {
        // The first equals sign splits the word, so "URL=a=b" gives URL the value "a=b".
        // "SUMMARY=" is accepted with an empty value, while "=x" has an empty key and is refused.
        const size_t equals = word.find('=');
        const std::optional<int32_t> id =
            equals == std::string::npos ? std::nullopt : ParamIdOf(type, word.substr(0, equals));
        // The tables have no name for the UID, so this test catches it when it is given by its
        // decimal id. The check of `id` has to precede the dereference.
        if (!content || !id || *id == CXObject::PARAM_UID) {
            problem = "'" + word + "' is not PARAMETER=VALUE of " + typeName;
            return false;
        }
        // The pair is stored before its value is checked, so after a false return `params` can
        // hold the refused value and must not be used.
        params.emplace_back(*id, word.substr(equals + 1));
        if (std::string wrong = ParamValueProblem(type, *id, params.back().second);
            !wrong.empty()) {
            problem = word.substr(0, equals) + ": " + wrong;
            return false;
        }
    }
    if (content && params.empty()) {
        problem =
            "at least one PARAMETER=VALUE is needed (an item without content would be sent "
            "as it is)";
        return false;
    }
    return true;
}

}  // namespace halyard::connect
