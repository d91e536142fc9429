// CXTodo: a task.
#pragma once

#include <string_view>

#include "toolbox/XCalendar.h"

namespace halyard {

class CXTodo : public CXCalendar {
public:
    static constexpr int32_t PARAM_TIME_COMPLETED = 3007;
    static constexpr int32_t PARAM_TIME_DUE = 3008;
    static constexpr int32_t PARAM_TIME_START = 3009;

    // Task status words (Status, 2002). A task whose Status is STATUS_COMPLETED is completed.
    static constexpr std::u16string_view STATUS_ACCEPTED = u"ACCEPTED";
    static constexpr std::u16string_view STATUS_NOT_STARTED = u"NOT STARTED";
    static constexpr std::u16string_view STATUS_IN_PROGRESS = u"IN PROGRESS";
    static constexpr std::u16string_view STATUS_COMPLETED = u"COMPLETED";
    // Object Type word (2016).
    static constexpr std::u16string_view OBJECT_TYPE_TODO = u"TODO";

    CXTodo() = default;

    int32_t GetType() const override { return XTODO; }
    // First line of the Summary (or of the Description without a Summary), then the due date
    // and, in parentheses, the completion date, each as a date in the user's locale.
    Text GetShortDescription() const override;
    // The Start Time (3009) in UTC.
    bool GetStartTime(CDateTime& start) const override;
};

}  // namespace halyard
