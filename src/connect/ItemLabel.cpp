/*
 * Turns an item into a quoted label from the first value of a parameter that suits its type, in
 * UTF-8; an item of another type comes out as an empty pair of quotes.
 */
#include "connect/ItemLabel.h"

#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"
#include "toolbox/XObject.h"
#include "toolbox/XTodo.h"

namespace halyard::connect {

namespace {
std::string First(const CXObject& item, int32_t id) {
    Text value;
    return item.GetValue(id, value, 0) ? ToUtf8(value) : std::string();
}
}  // namespace

std::string ItemLabel(const CXObject& item) {
    std::string label;
    switch (item.GetType()) {
        case XCARD:
            label = First(item, CXCard::PARAM_NAME_FORMATTED);
            if (label.empty()) {
                label = First(item, CXCard::PARAM_NAME_GIVEN);
                const std::string family = First(item, CXCard::PARAM_NAME_FAMILY);
                // The space goes in only between two names: given "Ann" and family "Lee" make "Ann
                // Lee", while either one alone stays without a stray blank.
                label += (label.empty() || family.empty() ? "" : " ") + family;
            }
            break;
        case XTODO:
        case XEVENT:
            label = First(item, CXCalendar::PARAM_SUMMARY);
            if (!First(item, CXCalendar::PARAM_RRULE).empty()) {
                label += " (recurring)";
            }
            // The completion time is a task's parameter, so this branch, shared with events, tests
            // the type first.
            if (item.GetType() == XTODO && !First(item, CXTodo::PARAM_TIME_COMPLETED).empty()) {
                label += " (completed)";
            }
            break;
        case XNOTE:
            label = First(item, CXNote::PARAM_NOTE).substr(0, 40);
            break;
        case XMAIL:
            label = First(item, CXMail::PARAM_SUBJECT);
            break;
        default:
            break;
    }
    return "\"" + label + "\"";
}

}  // namespace halyard::connect
