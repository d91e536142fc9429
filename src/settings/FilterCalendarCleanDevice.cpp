#include "settings/FilterCalendarCleanDevice.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "infra/Logger.h"
#include "session/SyncSessionContext.h"
#include "session/TransactionManager.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.syncsession.settings.cleancalendarfilter";
// The window ends as the database compares them: UTC values without the zone letter.
constexpr const char* kWindowTextFormat = "%Y%m%dT%H%M%S";

bool ContainsText(const std::vector<Text>& luids, const Text& luid) {
    return std::find(luids.begin(), luids.end(), luid) != luids.end();
}

}  // namespace

bool CFilterCalendarCleanDevice::ApplyFilter(CTransactionManager& transMgr,
                                             CSyncSessionContext& context) {
    InitCalendarWindow(context);
    CleanUpEventsOutsideOfSyncWindowFromDevice(transMgr, context);
    return true;
}

void CFilterCalendarCleanDevice::CleanUpEventsOutsideOfSyncWindowFromDevice(
    CTransactionManager& transMgr, CSyncSessionContext& context) {
    FunctionTracer trace(kCategory, "CleanUpEventsOutsideOfSyncWindowFromDevice");
    int32_t count = 0;
    if (m_bCalSyncAll) {
        log::Debug(kCategory, "Sync all calendar items");
        return;
    }
    if (!m_windowComputed) {
        log::Debug(kCategory, "Daterange for calendar sync window could not be created");
        return;
    }

    const Text startText = m_windowStart.Format(kWindowTextFormat);
    const Text endText = m_windowEnd.Format(kWindowTextFormat);
    log::Debug(kCategory, "Retrieve events occuring before %s and after %s", startText, endText);

    std::vector<Text> outside;
    if (FAILED(m_db.GetLuidOutsideWindow(context.GetDeviceId(), XEVENT, startText, endText,
                                         outside))) {
        log::Debug(kCategory, "Failed to retrieve events outside of sync window from database.");
        return;
    }

    // The device's own deletions of this session need no deletion from the engine.
    CObjectContainer& removesToPim = transMgr.GetRemovesToPim();
    log::Debug(kCategory, "RemovedFromDevice size %d", removesToPim.GetCount());
    for (int32_t i = removesToPim.GetCount() - 1; i >= 0; --i) {
        RemoveFirstLuid(outside, removesToPim.GetAt(i)->GetDeviceLuid());
    }

    // The device's adds and updates of this session still go to the PIM; those outside the
    // window are deleted on the device through a copy, unless the stored dates list them below.
    CObjectContainer& updatesToPim = transMgr.GetUpdatesToPim();
    log::Debug(kCategory, "UpdatedFromDevice size %d", updatesToPim.GetCount());
    for (int32_t i = updatesToPim.GetCount() - 1; i >= 0; --i) {
        CXObject* item = updatesToPim.GetAt(i);
        if (!IsEventWithinCalendarWindow(item) && !ContainsText(outside, item->GetDeviceLuid())) {
            log::Debug(kCategory, "Remove event outside of syncwindow from device, event = %s",
                       log::Lazy([&] { return item->ToString(); }));
            if (UserDeleteObject(CreateCopy(*item), context, transMgr)) {
                ++count;
            }
        }
    }
    if (count == 0) {
        log::Debug(kCategory, "No events outside of sync window.");
    } else {
        log::Debug(kCategory, "%d items are outside of sync window", count);
    }

    // The stored dates decide: the fetched item is not tested against the window again.
    while (!outside.empty()) {
        const Text luid = outside.front();
        outside.erase(outside.begin());
        if (IsRemovedFromDevice(transMgr, luid)) {
            continue;  // already removed in this session: no need to fetch it
        }
        std::unique_ptr<CXObject> item = GetItemFromDevice(context, luid, XEVENT);
        if (!item) {
            log::Warning(kCategory,
                         "Calendaritem with Luid %s could not be fetched from device "
                         "(database)",
                         luid);
            continue;
        }
        if (UserDeleteObject(std::move(item), context, transMgr)) {
            ++count;
        }
    }
    log::Debug(kCategory, "Removed %d calendaritems in device because they were outside syncwindow",
               count);
}

}  // namespace halyard
