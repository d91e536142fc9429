// CSyncSessionSettings: the policy of one object type for the current sync: the conflict rule
// and the filter lists run before and after the synchronisation run. CreateSyncSettings builds it
// from the device settings and the negotiated sync type.
#pragma once

#include <cstdint>
#include <memory>

#include "settings/ConflictResolutionSettings.h"
#include "settings/FilterSetting.h"

namespace halyard {

class CSyncSessionContext;
class CTransactionManager;
class CXObject;

class CSyncSessionSettings : public CConflictResolutionSettings {
public:
    CSyncSessionSettings();
    // Deletes the post list, then the pre list, then the rule.
    ~CSyncSessionSettings() override;

    const char* GetRuntimeClassName() const override { return "CSyncSessionSettings"; }

    // Traces "ApplyConflictResolutionRule" under "engine.syncsession.syncsessionsettings" and
    // returns the held rule's outcome. Without a rule: -1 (an outcome nobody acts on).
    int32_t ApplyConflictResolutionRule(CSyncSessionContext* context, CXObject* pimItem,
                                        CXObject* deviceItem) override;

    // Logs "SetConflictSettings %s" (the rule's class name) and takes ownership of the rule.
    void SetConflictSettings(std::unique_ptr<CConflictResolutionSettings> rule);
    // The held rule, or null.
    CConflictResolutionSettings* GetConflictSettings() const { return m_conflictSettings.get(); }

    // The two lists (null until set). The settings own them.
    void SetPreSynchronisationFilters(std::unique_ptr<CFilterSettingsComposite> filters);
    void SetPostSynchronisationFilters(std::unique_ptr<CFilterSettingsComposite> filters);
    CFilterSettingsComposite* GetPreSynchronisationFilters() const { return m_preFilters.get(); }
    CFilterSettingsComposite* GetPostSynchronisationFilters() const { return m_postFilters.get(); }

    // ApplyFilter of the pre / post list; true for an absent list.
    bool ApplyPreSynchronisationFilters(CTransactionManager& transMgr,
                                        CSyncSessionContext& context);
    bool ApplyPostSynchronisationFilters(CTransactionManager& transMgr,
                                         CSyncSessionContext& context);

private:
    std::unique_ptr<CConflictResolutionSettings> m_conflictSettings;
    std::unique_ptr<CFilterSettingsComposite> m_preFilters;
    std::unique_ptr<CFilterSettingsComposite> m_postFilters;
};

// The policy of `objectType` for the session, owned by the caller:
//   pre list:  [CPimDateOutsideDeviceDateRangeSetting, XEVENT whose device reports a calendar
//              range in the capability manager], CRemoveUpdateFromPimIfUnchangedSetting,
//              [CNoUserDeletedToDeviceSetting, fast sync];
//   rule:      fast sync by "ConflictRes" (0 merge, 1 add to both, 2 none, 3 keep in PC, 4 keep
//              in device); full sync by "FullSyncType" (0 merge, 1 keep in PC, 2 keep in device);
//   post list: [the full-sync filter of "FullSyncType", full sync], [CNoDeleteInPimSetting,
//              fast sync when the type's "Delete...InPim" is off], CSetUidInAddToDeviceSetting,
//              [CDeleteNonePendingTodoInDeviceSetting, XTODO without "ToDoSyncAll"],
//              [CFilterSettingCalendar, CFilterCalendarCleanDevice, XEVENT].
// An undefined "ConflictRes" (checked also in a full sync) or, in a full sync, "FullSyncType"
// counts as missing: a warning line, then the key's default 0 (merge). Never null.
// REQUIRES: context present and outliving the settings.
std::unique_ptr<CSyncSessionSettings> CreateSyncSettings(int32_t objectType,
                                                         CSyncSessionContext* context);

}  // namespace halyard
