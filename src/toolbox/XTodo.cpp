/*
 * Builds the one-line label of a task from its text and dates, and supplies its start time.
 */
#include "toolbox/XTodo.h"

#include "toolbox/XDescription_p.h"

namespace halyard {

Text CXTodo::GetShortDescription() const {
    Text line;
    if (!GetValue(PARAM_SUMMARY, line, 0)) {
        GetValue(PARAM_DESCRIPTION, line, 0);
    }
    Text description = detail::FirstLine(line);
    CDateTime due;
    if (GetDateValue(PARAM_TIME_DUE, true, due, 0)) {
        // The separators depend on what is already there: text and both dates give "text due
        // (completed)", while a completion date alone gives "(completed)" without a leading space.
        if (!description.empty()) {
            description += u" ";
        }
        description += detail::FormatInUserLocale(due, "%x");
    }
    CDateTime completed;
    if (GetDateValue(PARAM_TIME_COMPLETED, true, completed, 0)) {
        if (!description.empty()) {
            description += u" (";
        }
        description += detail::FormatInUserLocale(completed, "%x") + u")";
    }
    // Only a task with no text and neither date falls back to the base class label.
    return description.empty() ? CXObject::GetShortDescription() : description;
}

bool CXTodo::GetStartTime(CDateTime& start) const {
    return GetDateValue(PARAM_TIME_START, true, start, 0);
}

}  // namespace halyard
