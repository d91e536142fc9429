#include "connect/ParameterNames.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"
#include "toolbox/XObject.h"
#include "toolbox/XTodo.h"

namespace halyard::connect {

namespace {

struct ParamName {
    const char* name;
    int32_t id;
};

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
        default:
            break;
    }
    add(kCommonParams);
    return tables;
}

}  // namespace

// The id that a store key names for the type: a parameter name or a decimal id.
std::optional<int32_t> ParamIdOf(int32_t type, const std::string& key) {
    if (!key.empty() && key.size() < 10 &&
        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::stoi(key);
    }
    for (const auto& [table, size] : ParamTables(type)) {
        for (size_t i = 0; i < size; ++i) {
            if (key == table[i].name) {
                return table[i].id;
            }
        }
    }
    return std::nullopt;
}

std::vector<int32_t> ParamIdsOf(int32_t type) {
    std::vector<int32_t> ids;
    for (const auto& [table, size] : ParamTables(type)) {
        for (size_t i = 0; i < size; ++i) {
            ids.push_back(table[i].id);
        }
    }
    return ids;
}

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

}  // namespace halyard::connect
