// CFilterCalendarCleanDevice: deletes on the device the events that lie outside the user's
// calendar window, while the device's own changes still reach the PIM. It runs after
// CFilterSettingCalendar in the post-synchronisation list of XEVENT.
#pragma once

#include "settings/FilterSettingCalendar.h"

namespace halyard {

class CFilterCalendarCleanDevice : public CFilterSettingCalendar {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CFilterCalendarCleanDevice";

    CFilterCalendarCleanDevice() = default;

    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }

    // InitCalendarWindow, then CleanUpEventsOutsideOfSyncWindowFromDevice. Returns true.
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;

    // Under "sync all" does nothing. Otherwise sends a deletion (UserDeleteObject) to the device
    //   - for each event that the device added or updated in this session and that lies outside
    //     the window, through a copy (the device's change still goes to the PIM), unless its
    //     stored dates already list it;
    //   - for each event whose stored dates lie entirely outside the window and that the device
    //     did not delete itself in this session, fetched from the device with Get (the stored
    //     dates decide). An event the device cannot deliver is skipped with a warning.
    // A database failure when listing the stored events ends the clean-up after the log line.
    // Without a computed window (InitCalendarWindow failed) nothing is deleted: a window that
    // holds no dates would put every event of the device outside it.
    void CleanUpEventsOutsideOfSyncWindowFromDevice(CTransactionManager& transMgr,
                                                    CSyncSessionContext& context);
};

}  // namespace halyard
