/*
 * Rewrites the containers of a transaction manager before and after the synchronisation run, so
 * that the step that follows works on a changed set of items. The filters on PIM changes walk
 * UpdatedFromPim_Luid and drop entries through the manager's ignore calls. The filters on outputs
 * take entries out, move them to the opposite side's removals or replace their UID. What one
 * filter leaves in the containers is the input of the next, so their order matters, above all for
 * the UID filter, which treats only the entries present when it runs.
 */
#include "settings/GeneralSyncBehaviourSettings.h"

#include <memory>
#include <utility>

#include "infra/Logger.h"
#include "infra/WdxException.h"
#include "session/ComparerXObjectFullSync.h"
#include "session/ComparerXObjectLuid.h"
#include "session/SyncSessionContext.h"
#include "session/TransactionManager.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/XEvent.h"
#include "toolbox/XObject.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {

constexpr const char* kDateRangeCategory = "engine.pimdateoutsidedevicedaterangesetting";
constexpr const char* kUnchangedCategory = "engine.removeupdatefrompimifunchangedsetting";
constexpr const char* kNoDeleteCategory = "engine.nodeleteinpimsetting";

// Device row status of an item that the user deleted on the device.

// Moves every entry of `source`, last first, to the end of `target` as a deletion.
void TurnIntoDeletions(CObjectContainer& source, CObjectContainer& target) {
    // Source and target must be two different containers: with the same one, each pass would add
    // as much as it removes and the loop would not end. Entries A, B, C arrive as C, B, A.
    while (!source.IsEmpty()) {
        const int32_t last = source.GetCount() - 1;
        CXObject* item = source.GetAt(last);
        // Marked before Add, so that the target receives the entry already as a removal.
        item->SetOperation(XOPERATION_REMOVED);
        target.Add(item);
        source.RemoveAt(last);
    }
}

// The side the entries are going to, which decides whose LUID replaces the UID.
enum class LuidSide { Device, Pim };

// Every entry of `container` gets the target side's LUID as its only UID value.
void SetUidToLuid(CObjectContainer& container, LuidSide side) {
    for (int32_t i = 0; i < container.GetCount(); ++i) {
        CXObject* item = container.GetAt(i);
        // Read before the UID goes: an item whose LUID field is still empty falls back on it.
        const Text luid = side == LuidSide::Device ? item->GetDeviceLuid() : item->GetPimLuid();
        item->RemoveParameter(CXObject::PARAM_UID);
        item->SetUID(luid);
    }
}

}  // namespace

// --- CPimDateOutsideDeviceDateRangeSetting ---

CPimDateOutsideDeviceDateRangeSetting::CPimDateOutsideDeviceDateRangeSetting(
    CSyncSessionContext& context, Text deviceStartDate, Text deviceEndDate)
    : m_deviceStartDate(std::move(deviceStartDate)),
      m_deviceEndDate(std::move(deviceEndDate)),
      m_context(context) {}

bool CPimDateOutsideDeviceDateRangeSetting::ApplyFilter(CTransactionManager& transMgr,
                                                        CSyncSessionContext& /*context*/) {
    FunctionTracer trace(kDateRangeCategory, "ApplyFilter");
    CDateTime start;
    CDateTime end;
    // The two limits are independent. One that does not come out valid is skipped by the IsValid
    // tests in FilterAwayIfOutsideTimeWindow, so a device may be bounded at one end only.
    CXUtils::UtcTextToDateTime(m_deviceStartDate, start, true);
    CXUtils::UtcTextToDateTime(m_deviceEndDate, end, true);
    FilterAwayIfOutsideTimeWindow(transMgr, transMgr.GetUpdatedFromPim_Luid(), start, end);
    return true;
}

// Only the event's start counts: an event that begins before the window and runs into it is
// dropped as well.
void CPimDateOutsideDeviceDateRangeSetting::FilterAwayIfOutsideTimeWindow(
    CTransactionManager& transMgr, CObjectContainer& container, const CDateTime& start,
    const CDateTime& end) {
    // Going down keeps the indexes still to be visited in place when an ignored entry leaves the
    // container.
    for (int32_t i = container.GetCount() - 1; i >= 0; --i) {
        CXObject* item = container.GetAt(i);
        CDateTime date;
        try {
            // Each failed check throws to the handler below, within the same pass. The order
            // matters: the null test comes before the first use of the item, and the type test
            // before an event parameter is read.
            if (item == nullptr) {
                WDX_THROW(WDX_SEVERITY_WDX, 0, u"Null pointer");
            }
            if (item->GetType() != XEVENT) {
                WDX_THROW(WDX_SEVERITY_WDX, 0, u"Invalid data type");
            }
            if (!item->GetDateValue(CXEvent::PARAM_TIME_START, true, date, 0)) {
                WDX_THROW(WDX_SEVERITY_WDX, 0, u"Failed to retrieve start date.");
            }
            if (!date.IsValid()) {
                WDX_THROW(WDX_SEVERITY_WDX, 0, u"Invalid start date in object");
            }
        } catch (const CWdxException& e) {
            log::Debug(kDateRangeCategory, e.GetText());
            // One unreadable entry does not end the walk; it stays and the next one is examined.
            continue;
        }
        // Both limits are themselves outside. With a window from 1 March 00:00 to 1 April 00:00, a
        // start at exactly 1 March 00:00 or 1 April 00:00 is dropped, while 1 March 00:01 stays.
        // If neither limit is valid, nothing is dropped.
        const bool outside = (start.IsValid() && date <= start) || (end.IsValid() && date >= end);
        if (outside) {
            log::Debug(kDateRangeCategory,
                       "Removing item '%s' with date %s from container from pim",
                       item->GetShortDescription(), date.Format("%Y%m%d"));
            transMgr.IgnoreItemFromPim(item);
            transMgr.IgnoreItemFromLastSync(item);
        }
    }
}

// --- CRemoveUpdateFromPimIfUnchangedSetting ---

bool CRemoveUpdateFromPimIfUnchangedSetting::ApplyFilter(CTransactionManager& transMgr,
                                                         CSyncSessionContext& context) {
    FunctionTracer trace(kUnchangedCategory, "ApplyFilter");
    CObjectContainer& lastSync = transMgr.GetLastSyncItems();
    // Has to be set before the searches below, since FindSorted matches an update to its
    // last-synchronised item by this comparer, not by content.
    lastSync.SetComparer(std::make_unique<CComparerXObjectLuid>(&context));
    CComparerXObjectFullSync contentComparer(&context);

    CObjectContainer& updates = transMgr.GetUpdatedFromPim_Luid();
    // Tested again at each step because the loop itself takes entries out of lastSync; once that
    // is empty, no remaining update can have a counterpart.
    for (int32_t i = updates.GetCount() - 1; i >= 0 && !lastSync.IsEmpty(); --i) {
        CXObject* update = updates.GetAt(i);
        // An entry with another operation stays, whatever its content.
        if (update->GetOperation() != XOPERATION_UPDATED) {
            continue;
        }
        CXObject* lastSynced = lastSync.FindSorted(update);
        // An update without a last-synchronised counterpart stays, as there is nothing to prove it
        // unchanged. The null test must come first, since Compare needs both items.
        if (lastSynced != nullptr && contentComparer.Compare(lastSynced, update) == 0) {
            log::Debug(kUnchangedCategory,
                       "RemoveUpdateFromPimIfUnchanged: Update from Pim has not changed since last "
                       "sync. The update is not an real update. Ignoring the update. Removed "
                       "object = %s",
                       log::Lazy([&] { return update->ToString(); }));
            transMgr.IgnoreItemFromPim(update);
            // Takes the entry found by the search, so that the pair leaves together and the copy
            // is not left without its update.
            transMgr.IgnoreItemFromLastSync(lastSynced);
        }
    }
    return true;
}

// --- CNoDeleteInPimSetting ---

bool CNoDeleteInPimSetting::ApplyFilter(CTransactionManager& transMgr,
                                        CSyncSessionContext& context) {
    FunctionTracer trace(kNoDeleteCategory, "ApplyFilter");
    UserDeleteSettingOnOutput(transMgr.GetRemovesToPim(), context);
    return true;
}

void CNoDeleteInPimSetting::UserDeleteSettingOnOutput(CObjectContainer& container,
                                                      CSyncSessionContext& context) {
    FunctionTracer trace(kNoDeleteCategory, "UserDeleteSettingOnOutput");
    for (int32_t i = container.GetCount() - 1; i >= 0; --i) {
        CXObject* item = container.GetAt(i);
        // Deletions of another origin stay in the container and still go to the PIM.
        if (item->GetOrigin() != XORIGIN_DEVICE) {
            continue;
        }
        container.RemoveAt(i);
        // Device id, device LUID and type are also the key by which CNoUserDeletedToDeviceSetting
        // looks this status up in a fast sync.
        m_db.UpdateLuidStatus(context.GetDeviceId(), item->GetDeviceLuid(), item->GetType(),
                              SML_STATUS_USER_DELETED);
    }
}

// --- Full-sync filters ---

bool CFullSyncKeepInDeviceSetting::ApplyFilter(CTransactionManager& transMgr,
                                               CSyncSessionContext& /*context*/) {
    FunctionTracer trace(RUNTIME_CLASS_NAME, "ApplyFilter");
    // An item that only the PIM has would be an add for the device; moved here, it is deleted in
    // the PIM instead, and the device receives nothing from this container.
    TurnIntoDeletions(transMgr.GetUpdatesToDevice(), transMgr.GetRemovesToPim());
    return true;
}

bool CFullSyncKeepInPCSetting::ApplyFilter(CTransactionManager& transMgr,
                                           CSyncSessionContext& /*context*/) {
    FunctionTracer trace(RUNTIME_CLASS_NAME, "ApplyFilter");
    // The mirror case: an item that only the device has is deleted there instead of being added to
    // the PIM.
    TurnIntoDeletions(transMgr.GetUpdatesToPim(), transMgr.GetRemovesToDevice());
    return true;
}

bool CFullSyncMergeSetting::ApplyFilter(CTransactionManager& /*transMgr*/,
                                        CSyncSessionContext& /*context*/) {
    FunctionTracer trace(RUNTIME_CLASS_NAME, "ApplyFilter");
    // The outputs already hold the merged result, so the trace is the only effect.
    return true;
}

// --- CSetUidInAddToDeviceSetting ---

bool CSetUidInAddToDeviceSetting::ApplyFilter(CTransactionManager& transMgr,
                                              CSyncSessionContext& /*context*/) {
    FunctionTracer trace(RUNTIME_CLASS_NAME, "ApplyFilter");
    // The side follows the container, not the origin of the item. An entry that a full-sync filter
    // moved from the updates of one side to the removals of the other therefore gets the LUID of
    // its new target, provided that filter ran before.
    SetUidToLuid(transMgr.GetUpdatesToDevice(), LuidSide::Device);
    SetUidToLuid(transMgr.GetRemovesToDevice(), LuidSide::Device);
    SetUidToLuid(transMgr.GetUpdatesToPim(), LuidSide::Pim);
    SetUidToLuid(transMgr.GetRemovesToPim(), LuidSide::Pim);
    return true;
}

}  // namespace halyard
