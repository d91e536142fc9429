// CDeleteNonePendingTodoInDeviceSetting: with "ToDoSyncAll" off, completed tasks stay off the
// device and are deleted from it. A task is completed when the first value of its Status (2002) is
// exactly "COMPLETED" (case matters); a task that recurs (a recurrence rule or recurrence dates)
// is never touched.
//
// Cost: every task that the database lists for the device and that the device neither deleted
// nor changed in the session is fetched from the device, one Get call each, at every sync of
// tasks with this filter.
#pragma once

#include "settings/FilterSetting.h"

namespace halyard {

class CDeleteNonePendingTodoInDeviceSetting : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CDeleteNonePendingTodoInDeviceSetting";
    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }

    // DeleteNonePendingTasksFromPim and, when it returned true, DeleteNonePendingTasksInDevice;
    // true when both returned true (they always do).
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;

    // Takes completed tasks out of UpdatesToDevice. A completed task newly added in the PIM is
    // only dropped; one that exists on both sides is also deleted on the device (through a copy).
    // Returns true.
    bool DeleteNonePendingTasksFromPim(CTransactionManager& transMgr, CSyncSessionContext& context);
    // Deletes on the device every completed task it holds: those that the device sent in this
    // session (they still go to the PIM) and those it holds unchanged, fetched with Get. A task
    // the device cannot deliver is skipped with a warning. Returns true.
    bool DeleteNonePendingTasksInDevice(CTransactionManager& transMgr,
                                        CSyncSessionContext& context);
};

}  // namespace halyard
