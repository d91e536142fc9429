// CFilterSettingCalendar: keeps the PIM's events that lie outside the user's calendar window off
// the device. The window comes from the device settings ("CalSyncAll", "CalSyncFuture",
// "CalSyncPrior", "CalSyncAfter", "CalSyncPriorFuture") and today's date, computed anew at every
// run, and is held in UTC like the event times it is compared with.
//
// Only the outgoing list is changed: the mapping database is not touched, so an event of the PIM
// that leaves the window keeps its mappings and the device keeps what it had.
#pragma once

#include <cstdint>

#include "settings/FilterSetting.h"
#include "toolbox/VariantTime.h"

namespace halyard {

class CFilterSettingCalendar : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CFilterSettingCalendar";

    // Traces "CFilterSettingCalendar" under "engine.syncsession.settings.calendarfilter"; both
    // window ends start as the zero date-time (30 December 1899 00:00, valid).
    CFilterSettingCalendar();
    // Traces "~CFilterSettingCalendar".
    ~CFilterSettingCalendar() override;

    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }

    // InitCalendarWindow, then RemoveEventsOutsideCalendarWindow. Returns true.
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;

    // Reads the calendar settings of the context and computes the window:
    //   sync all:     end 9999-12-31 23:59:59 (no zone conversion), start unchanged;
    //   future only:  start = local midnight of today minus "CalSyncPriorFuture" days, in UTC;
    //                 end 9999-12-31 23:59:59;
    //   otherwise:    start = local midnight of today minus "CalSyncPrior" days, end = 23:59:59
    //                 local of the day "CalSyncAfter" days after today, both in UTC.
    // When the computation fails, logs "Daterange for calendar sync window could not be created"
    // and keeps the ends it had (the zero date at the first run); IsWindowComputed then answers
    // false until a later run succeeds.
    void InitCalendarWindow(CSyncSessionContext& context);

    // True for an item that is not an XEVENT and for every item under "sync all". An event is
    // within the window unless it ends before the window start or starts after the window end
    // (strict comparisons); a recurring event ends with its last occurrence, one that never ends
    // is within unless it starts after the window end. An event whose start cannot be read, or
    // whose end cannot be read (or is missing from a single event), counts as inside, with a
    // warning line naming its LUID.
    bool IsEventWithinCalendarWindow(CXObject* item);

    // Takes every event outside the window out of UpdatesToDevice (the items stay owned by the
    // transaction manager) and logs how many. Without a computed window it takes out nothing and
    // logs a warning.
    void RemoveEventsOutsideCalendarWindow(CTransactionManager& transMgr,
                                           CSyncSessionContext& context);

    bool IsSyncAll() const { return m_bCalSyncAll; }
    bool IsSyncFuture() const { return m_bCalSyncFuture; }
    const CDateTime& GetWindowStart() const { return m_windowStart; }
    const CDateTime& GetWindowEnd() const { return m_windowEnd; }
    bool IsWindowComputed() const { return m_windowComputed; }

protected:
    bool m_bCalSyncFuture = false;
    bool m_bCalSyncAll = false;
    int32_t m_priorDays = 0;
    int32_t m_afterDays = 0;
    int32_t m_priorFutureDays = 0;
    CDateTime m_windowStart;
    CDateTime m_windowEnd;
    bool m_windowComputed = false;
};

}  // namespace halyard
