/*
 * Runs two passes over one session's containers so that completed, non-recurring tasks leave the
 * device. The first pass walks the PIM's outgoing list. The second takes the device LUIDs from the
 * mapping database, strikes out those the device deleted itself or sent as completed, and fetches
 * the remaining tasks one by one to test them. Both passes use the same test and queue deletions
 * through UserDeleteObject, so RemovesToDevice is the state they share.
 */
#include "settings/DeleteNonePendingTodoInDeviceSetting.h"

#include <memory>
#include <vector>

#include "infra/Logger.h"
#include "session/SyncSessionContext.h"
#include "session/TransactionManager.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XRecurrency.h"
#include "toolbox/XTodo.h"

namespace halyard {

namespace {

constexpr const char* kApplyCategory = "engine.NonePendingTodoInDeviceSetting";
constexpr const char* kStepCategory = "engine.deletenonependingtodosetting";
constexpr const char* kCategory = "engine.syncsession.settings.filter";

// A task that does not recur and whose first Status value is exactly "COMPLETED". Items that
// are not calendar items never count.
bool IsCompletedSingleTask(const CXObject* item) {
    // The cast gives null for a null pointer as well as for an item of another class, so callers
    // can pass either without a check of their own.
    const auto* calendar = dynamic_cast<const CXCalendar*>(item);
    if (calendar == nullptr) {
        return false;
    }
    const std::unique_ptr<CXRecurrency> recurrency = calendar->GetRecurrency();
    // A task without a recurrency object counts as not recurring, and its status alone then
    // decides.
    if (recurrency && recurrency->HasRecurrence()) {
        return false;
    }
    Text status;
    // When GetValue returns false the comparison is skipped, so a task whose Status cannot be had
    // counts as still pending and is kept.
    return calendar->GetValue(CXCalendar::PARAM_STATUS, status, 0) &&
           status == CXTodo::STATUS_COMPLETED;
}

}  // namespace

bool CDeleteNonePendingTodoInDeviceSetting::ApplyFilter(CTransactionManager& transMgr,
                                                        CSyncSessionContext& context) {
    FunctionTracer trace(kApplyCategory, "ApplyFilter");
    // The order saves work: deletions queued by the first pass are already in RemovesToDevice when
    // the second pass looks there, so those tasks are not fetched again. A false from the first
    // pass would skip the second.
    return DeleteNonePendingTasksFromPim(transMgr, context) &&
           DeleteNonePendingTasksInDevice(transMgr, context);
}

bool CDeleteNonePendingTodoInDeviceSetting::DeleteNonePendingTasksFromPim(
    CTransactionManager& transMgr, CSyncSessionContext& context) {
    FunctionTracer trace(kStepCategory, "DeleteNonePendingTasksFromPim");
    CObjectContainer& updatesToDevice = transMgr.GetUpdatesToDevice();
    // Counting down keeps the indexes still to be visited valid after RemoveAt: with items 0, 1
    // and 2, taking out 2 leaves 0 and 1 in place.
    for (int32_t i = updatesToDevice.GetCount() - 1; i >= 0; --i) {
        CXObject* item = updatesToDevice.GetAt(i);
        if (!IsCompletedSingleTask(item)) {
            continue;
        }
        if (item->GetOperation() == XOPERATION_ADDED) {
            log::Debug(kCategory,
                       "The task item in PIM with the following ShortDescription = %s is newly "
                       "added plus set to completed and will therefore be ignored, as the user has "
                       "selected the DeleteNonePendingTask filter.",
                       item->GetShortDescription());
        } else {
            log::Debug(kCategory,
                       "The task with the following ShortDescription - %s - exists in both the "
                       "PIM and device and is set to completed in the PIM and will therefore be "
                       "removed from device, as the user has selected the DeleteNonePendingTask "
                       "filter.",
                       item->GetShortDescription());
            // UserDeleteObject takes ownership and overwrites ids and status, while the original
            // still belongs to the transaction manager, so a copy is handed over. The result can
            // be ignored: false only means that a removal of this LUID is already queued.
            UserDeleteObject(CreateCopy(*item), context, transMgr);
        }
        // Both branches end here, after the log line and the copy have used the item. Left in the
        // list, the completed task would still be sent to the device.
        updatesToDevice.RemoveAt(i);
    }
    return true;
}

bool CDeleteNonePendingTodoInDeviceSetting::DeleteNonePendingTasksInDevice(
    CTransactionManager& transMgr, CSyncSessionContext& context) {
    FunctionTracer trace(kStepCategory, "DeleteNonePendingTasksInDevice");
    int32_t count = 0;
    std::vector<Text> luids;
    // A database failure is not reported back, so the pass goes on with whatever was gathered and
    // tests fewer tasks.
    GetAllLUIDsInDevice(context.GetDeviceId(), XTODO, luids);

    CObjectContainer& removesToPim = transMgr.GetRemovesToPim();
    log::Debug(kCategory, "RemovedFromDevice size %d", removesToPim.GetCount());
    for (int32_t i = removesToPim.GetCount() - 1; i >= 0; --i) {
        RemoveFirstLuid(luids, removesToPim.GetAt(i)->GetDeviceLuid());
    }

    // The device's own adds and updates still go to the PIM.
    CObjectContainer& updatesToPim = transMgr.GetUpdatesToPim();
    for (int32_t i = updatesToPim.GetCount() - 1; i >= 0; --i) {
        CXObject* item = updatesToPim.GetAt(i);
        if (IsCompletedSingleTask(item)) {
            if (UserDeleteObject(CreateCopy(*item), context, transMgr)) {
                ++count;
            }
            // Struck out even when no deletion was queued, because the task has been dealt with
            // and must not be fetched below.
            RemoveFirstLuid(luids, item->GetDeviceLuid());
        }
    }
    log::Debug(kCategory, "%d items (that has not been updated) are in the device.",
               static_cast<int32_t>(luids.size()));

    while (!luids.empty()) {
        // The LUID is copied and erased before the checks, so each "continue" still shortens the
        // list and the loop ends.
        const Text luid = luids.front();
        luids.erase(luids.begin());
        if (IsRemovedFromDevice(transMgr, luid)) {
            continue;  // already removed in this session: no need to fetch it
        }
        std::unique_ptr<CXObject> task = GetItemFromDevice(context, luid, XTODO);
        if (!task) {
            log::Warning(kCategory, "Todo with Luid %s could not be fetched from device (database)",
                         luid);
            continue;
        }
        // The database supplied only LUIDs, so the status can be judged only now. The fetched
        // object is owned here and can be moved without a copy.
        if (IsCompletedSingleTask(task.get())) {
            if (UserDeleteObject(std::move(task), context, transMgr)) {
                ++count;
            }
        }
    }
    log::Debug(kCategory, "Removed %d tasks in device because they were not pending", count);
    return true;
}

}  // namespace halyard
