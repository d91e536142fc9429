// The recurrence of calendar items: the description read from an item's parameters, the
// comparison of two items' recurrences, and the end of an event's last occurrence.
#include <memory>
#include <vector>

#include "infra/Logger.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XEvent.h"
#include "toolbox/XRecurrency.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {

constexpr const char* kCalendarCategory = "toolbox.xcalendar";
// The number of occurrences of a rule whose text has no end part.
constexpr int32_t kDefaultOccurrenceCount = 2;

// The rule of the parameter's first value; null when it is missing, empty or does not parse.
std::unique_ptr<CXRecurrencyRule> RuleOf(const CXCalendar& item, int32_t id) {
    Text text;
    if (!item.GetValue(id, text, 0) || text.empty()) {
        return nullptr;
    }
    return CreateRule(text);
}

// All values of the parameter; empty when the item has none.
std::vector<Text> ValuesOf(const CXCalendar& item, int32_t id) {
    std::vector<Text> values;
    item.GetValues(id, values);
    return values;
}

}  // namespace

std::unique_ptr<CXRecurrency> CXCalendar::GetRecurrency() const {
    auto recurrency = std::make_unique<CXRecurrency>();
    recurrency->SetRRule(RuleOf(*this, PARAM_RRULE));
    recurrency->SetRecurrenceDates(ValuesOf(*this, PARAM_RDATES));
    recurrency->SetExRule(RuleOf(*this, PARAM_EXRULE));
    recurrency->SetExceptionDates(ValuesOf(*this, PARAM_EXDATES));
    return recurrency;
}

bool CXCalendar::CompareRecurrency(const CXCalendar* other) const {
    log::Debug(kCalendarCategory, "CompareRecurrency");
    if (other == nullptr) {
        log::Debug(kCalendarCategory, "NULL compare calendar object");
        return false;
    }
    std::unique_ptr<CXRecurrency> mine = GetRecurrency();
    std::unique_ptr<CXRecurrency> theirs = other->GetRecurrency();
    CDateTime myStart;
    if (!GetStartTime(myStart)) {
        log::Debug(kCalendarCategory, "Failed to get my start date and time");
        return false;
    }
    CDateTime otherStart;
    if (!other->GetStartTime(otherStart)) {
        log::Debug(kCalendarCategory, "Failed to get compare start date and time");
        return false;
    }
    if (!(myStart == otherStart)) {
        log::Debug(kCalendarCategory, "Start date time differs. My %s, Compare %s",
                   myStart.Format(CXUtils::UTC_TEXT_FORMAT),
                   otherStart.Format(CXUtils::UTC_TEXT_FORMAT));
        return false;
    }
    return mine->IsEqualTo(theirs.get(), myStart);
}

bool CXEvent::GetRealisticEndTime(CDateTime& end) const {
    CDateTime start;  // the zero date-time when the event has no start
    GetStartTime(start);
    CDateTime eventEnd = start;
    GetEndTime(eventEnd);
    const double duration = DateToLinear(eventEnd.m_dt) - DateToLinear(start.m_dt);

    std::unique_ptr<CXRecurrency> recurrency = GetRecurrency();
    const CXRecurrencyRule* rule = recurrency->GetRRule();
    if (rule != nullptr) {
        if (rule->IsInfinite()) {
            return false;
        }
        int32_t count = 0;
        if (rule->GetEndType() == CXRecurrencyRule::END_COUNT) {
            rule->GetEnd(count);
        } else {
            CDateTime ruleEnd;
            if (rule->GetEnd(ruleEnd, true) && ruleEnd.IsValid()) {
                end = ruleEnd;
                return true;
            }
            // No end part (or an end that is no date): the grammar's default duration of two
            // occurrences.
            count = kDefaultOccurrenceCount;
        }
        CDateTime localStart = CDateTime::Invalid();
        CXUtils::UtcToLocal(start, localStart);
        CDateTime last;
        // A count whose enumeration yields no occurrence ends with the event itself.
        end = FindLastOccurrence(*rule, localStart, count, last) ? last + duration : eventEnd;
        return true;
    }
    end = eventEnd;
    // Recurrence dates without rule: the event ends with its last date (or its own end, when
    // that is later or no date reads).
    for (const Text& text : ValuesOf(*this, PARAM_RDATES)) {
        CDateTime date;
        CXUtils::UtcTextToDateTime(text, date, true);
        if (date.IsValid() && date + duration > end) {
            end = date + duration;
        }
    }
    return true;
}

}  // namespace halyard
