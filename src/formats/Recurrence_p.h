// iCalendar RRULE values and the engine's rule texts (toolbox/XRecurrencyRule.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formats/Time_p.h"

namespace halyard::formats_detail {

struct RuleConversion {
    std::string rule;   // the engine's rule text
    bool exact = true;  // false: the nearest expressible rule, `lost` says what differs
    std::string lost;
};

// The engine's rule for an RRULE value. `start` is the series start as written (its day, month
// and weekday fill what the rule leaves to the start). Nullopt when libical cannot read the
// value or it has no frequency.
std::optional<RuleConversion> RRuleToEngine(std::string_view rrule, const DateTimeFields& start);

// The RRULE value of an engine rule text; "" when the text is no rule. `dateUntil`: the series
// starts on a date, so an end date is written as a date.
std::string EngineToRRule(std::string_view rule, bool dateUntil);

}  // namespace halyard::formats_detail
