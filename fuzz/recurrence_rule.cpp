// Rule texts as clients send them: parsing, the normalised and count forms, the estimates, the
// comparison and the enumeration of occurrences must hold for any text, without a crash, an
// endless loop or a huge allocation. The input is the rule text in UTF-8.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/TimeZone.h"
#include "toolbox/XEvent.h"
#include "toolbox/XRecurrency.h"
#include "toolbox/XRecurrencyRule.h"

using namespace halyard;

namespace {

// Central European time, so that the enumeration crosses daylight-saving changes.
TimeZoneInformation Zone() {
    TimeZoneInformation zone;
    zone.Bias = -60;
    zone.StandardDate.wMonth = 10;
    zone.StandardDate.wDay = 5;
    zone.StandardDate.wHour = 3;
    zone.DaylightDate.wMonth = 3;
    zone.DaylightDate.wDay = 5;
    zone.DaylightDate.wHour = 2;
    zone.DaylightBias = -60;
    return zone;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The list of an enumeration stays small; the last occurrence alone is found for any count.
constexpr int32_t kMaxListed = 2000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::filesystem::path registry =
        std::filesystem::temp_directory_path() / "halyard-fuzz-no-registry.reg";
    setenv("HALYARD_REGISTRY", registry.c_str(), 1);
    SetTimeZoneForTests(Zone());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Text text = FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    std::unique_ptr<CXRecurrencyRule> rule = CreateRule(text);
    if (rule == nullptr) {
        return 0;
    }
    Check(rule->GetInterval() >= 1);
    for (const CDateTime& start :
         {CDateTime(2006, 3, 10, 8, 0, 0), CDateTime(9999, 12, 20, 23, 0, 0),
          CDateTime(100, 1, 1, 0, 0, 0)}) {
        Text normalised;
        Check(rule->GetRule(normalised));
        Text countForm;
        Check(rule->GetRuleCountEnd(countForm, start));
        rule->CalcOccurences(start);
        Check(rule->IsEqualTo(*rule, start));
        if (std::unique_ptr<CXRecurrencyRule> again = CreateRule(normalised)) {
            again->IsEqualTo(*rule, start);
        }
        CDateTime end;
        rule->GetEnd(end, true);
        rule->GetEnd(end, false);
        int32_t count = 0;
        if (rule->GetEnd(count) && count > 0) {
            std::vector<CDateTime> listed =
                EnumerateOccurrences(*rule, start, std::min(count, kMaxListed));
            Check(listed.size() <= static_cast<size_t>(std::min(count, kMaxListed)));
            CDateTime last;
            bool found = FindLastOccurrence(*rule, start, count, last);
            Check(found || listed.empty());
            if (count <= kMaxListed) {
                Check(found == !listed.empty());
                Check(!found || last == listed.back());
            }
        }
    }
    CXEvent event;
    event.SetValue(CXEvent::PARAM_TIME_START, u"20060310T080000Z");
    event.SetValue(CXEvent::PARAM_TIME_END, u"20060310T090000Z");
    event.SetValue(CXCalendar::PARAM_RRULE, text);
    CDateTime realistic;
    event.GetRealisticEndTime(realistic);
    return 0;
}
