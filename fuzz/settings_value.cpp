// Fuzzes the reading of settings values: any stored text is read by every typed accessor without
// failing; an integer is decided by its leading run of "+-0123456789" alone, and a boolean is
// true only for the text "1".
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QuietLog.h"
#include "session/SyncSettings.h"
#include "toolbox/XObject.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogForFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard;
    Text value;
    for (size_t i = 0; i + 1 < size; i += 2) {
        value.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    }
    const int32_t number = CSyncSettings::ParseIntValue(value);
    if (CSyncSettings::ParseIntValue(value + u"x") != number) {
        std::abort();
    }
    if (!value.empty() && Text(u"+-0123456789").find(value[0]) == Text::npos && number != 0) {
        std::abort();
    }
    CSyncSettings settings;
    for (const char16_t* key : {SETTING_SYNC_CONTACTS, SETTING_CAL_SYNC_PRIOR, SETTING_CONFLICT_RES,
                                SETTING_FULL_SYNC_TYPE, SETTING_CAL_SYNC_ALL}) {
        settings.SetValue(key, value);
    }
    if (settings.ShouldSync(XCARD) != (value == u"1")) {
        std::abort();
    }
    int32_t prior = 0;
    int32_t after = 0;
    settings.GetCalendarWindowDays(prior, after);
    if (prior != number || after != 90 || settings.GetConflictResolution() != number ||
        settings.GetFullSyncType() != number) {
        std::abort();
    }
    settings.ShouldSyncAllCalendarItems();
    settings.ShouldForceFullSync(XTODO);
    return 0;
}
