// Fuzzes the UTC date-time text reader: any text gives a null, invalid or valid date-time; a
// valid one has calendar fields, writes as a 16-character UTC text and reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QuietLog.h"
#include "platform/TimeZone.h"
#include "toolbox/XUtils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogForFuzzing();
    halyard::TimeZoneInformation zone;
    zone.Bias = -60;
    zone.DaylightBias = -60;
    zone.DaylightDate.wMonth = 3;
    zone.DaylightDate.wDay = 5;
    zone.DaylightDate.wHour = 2;
    zone.StandardDate.wMonth = 10;
    zone.StandardDate.wDay = 5;
    zone.StandardDate.wHour = 3;
    halyard::SetTimeZoneForTests(zone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard;
    if (size == 0) {
        return 0;
    }
    // The first byte chooses UTC or local reading and one or two bytes per unit.
    const bool bUtc = data[0] & 1;
    Text text;
    if (data[0] & 2) {
        for (size_t i = 1; i + 1 < size; i += 2) {
            text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
        }
    } else {
        text.assign(data + 1, data + size);
    }
    CDateTime dt;
    CXUtils::UtcTextToDateTime(text, dt, bUtc);
    if (text.size() < 8 && dt.GetStatus() != CDateTime::null) {
        std::abort();
    }
    if (!dt.IsValid()) {
        return 0;
    }
    SystemTime fields;
    if (!dt.GetAsSystemTime(fields)) {
        std::abort();
    }
    const Text written = dt.FormatUtcText();
    if (written.size() != 16) {
        std::abort();
    }
    CDateTime back;
    CXUtils::UtcTextToDateTime(written, back, true);
    if (!back.IsValid() || back.FormatUtcText() != written) {
        std::abort();
    }
    Text local;
    CXUtils::DateTimeToUtcText(dt, false, local);
    return 0;
}
