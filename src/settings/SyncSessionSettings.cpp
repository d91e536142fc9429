/*
 * Holds the conflict rule and the two filter lists of one object type, and builds them from the
 * device settings. CreateSyncSettings first decides between full and fast sync, since that
 * determines the rule and which filters join each list, then hands everything over to the settings
 * object. From then on that object only forwards calls: the pre list before the run, the rule for
 * conflicts during it, the post list after it. The order in which the filters are added matters,
 * because they work on the same containers.
 */
#include "settings/SyncSessionSettings.h"

#include "infra/Logger.h"
#include "session/DeviceCalendarLimits.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSettings.h"
#include "settings/DeleteNonePendingTodoInDeviceSetting.h"
#include "settings/FilterCalendarCleanDevice.h"
#include "settings/FilterSettingCalendar.h"
#include "settings/GeneralSyncBehaviourSettings.h"
#include "settings/NoUserDeletedToDeviceSetting.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.syncsession.syncsessionsettings";
// The defaults of "ConflictRes" and "FullSyncType": merge.
constexpr int32_t kDefaultConflictRes = 0;
constexpr int32_t kDefaultFullSyncType = 0;

// The rule that "ConflictRes" names, or null for an undefined value.
std::unique_ptr<CConflictResolutionSettings> ConflictRuleFor(int32_t conflictRes) {
    switch (conflictRes) {
        case 0:
            return std::make_unique<CSettingsMerge>();
        case 1:
            return std::make_unique<CSettingsAddToBoth>();
        case 2:
            return std::make_unique<CSettingsNone>();
        case 3:
            return std::make_unique<CSettingsKeepInPC>();
        case 4:
            return std::make_unique<CSettingsKeepInDevice>();
        default:
            return nullptr;
    }
}

}  // namespace

CSyncSessionSettings::CSyncSessionSettings() = default;

// The same order that reverse destruction of the members gives; written out, it also holds if the
// members are rearranged.
CSyncSessionSettings::~CSyncSessionSettings() {
    m_postFilters.reset();
    m_preFilters.reset();
    m_conflictSettings.reset();
}

int32_t CSyncSessionSettings::ApplyConflictResolutionRule(CSyncSessionContext* context,
                                                          CXObject* pimItem, CXObject* deviceItem) {
    FunctionTracer trace(kCategory, "ApplyConflictResolutionRule");
    if (m_conflictSettings == nullptr) {
        return -1;
    }
    return m_conflictSettings->ApplyConflictResolutionRule(context, pimItem, deviceItem);
}

void CSyncSessionSettings::SetConflictSettings(std::unique_ptr<CConflictResolutionSettings> rule) {
    // Logged before the move, which leaves rule null. A null rule is accepted and logged with an
    // empty name.
    log::Debug(kCategory, "SetConflictSettings %s",
               rule != nullptr ? rule->GetRuntimeClassName() : "");
    m_conflictSettings = std::move(rule);
}

void CSyncSessionSettings::SetPreSynchronisationFilters(
    std::unique_ptr<CFilterSettingsComposite> filters) {
    m_preFilters = std::move(filters);
}

void CSyncSessionSettings::SetPostSynchronisationFilters(
    std::unique_ptr<CFilterSettingsComposite> filters) {
    m_postFilters = std::move(filters);
}

bool CSyncSessionSettings::ApplyPreSynchronisationFilters(CTransactionManager& transMgr,
                                                          CSyncSessionContext& context) {
    return m_preFilters == nullptr || m_preFilters->ApplyFilter(transMgr, context);
}

bool CSyncSessionSettings::ApplyPostSynchronisationFilters(CTransactionManager& transMgr,
                                                           CSyncSessionContext& context) {
    return m_postFilters == nullptr || m_postFilters->ApplyFilter(transMgr, context);
}

// Both lists are filled completely before they are moved into the settings at the end; after that
// move the local pointers are null, so a new filter has to be added above it.
std::unique_ptr<CSyncSessionSettings> CreateSyncSettings(int32_t objectType,
                                                         CSyncSessionContext* context) {
    FunctionTracer trace(kCategory, "CreateSyncSettings");
    auto settings = std::make_unique<CSyncSessionSettings>();
    auto preFilters = std::make_unique<CFilterSettingsComposite>();
    const CSyncSettings& deviceSettings = context->GetSettings();

    if (objectType == XEVENT) {
        Text startDate;
        Text endDate;
        CDeviceCalendarLimits limits;
        // False means that the device gives no range: no date filter is added and events are not
        // limited by date. The texts are copied into the filter, so they may go out of scope here.
        if (limits.GetDeviceCalendarRange(context->GetDeviceUid(), startDate, endDate)) {
            preFilters->AddFilter(std::make_unique<CPimDateOutsideDeviceDateRangeSetting>(
                *context, startDate, endDate));
        }
    }
    preFilters->AddFilter(std::make_unique<CRemoveUpdateFromPimIfUnchangedSetting>());

    // An undefined value counts as a missing one: the key's default, so that the type's changes
    // are still synchronised.
    std::unique_ptr<CConflictResolutionSettings> rule =
        ConflictRuleFor(deviceSettings.GetConflictResolution());
    // This runs before the sync type is looked at, so an undefined ConflictRes is also reported in
    // a full sync, although the rule chosen here is then discarded.
    if (rule == nullptr) {
        log::Warning(kCategory,
                     "Undefined conflict settings! ConflictRes %d is not defined; the default %d "
                     "(merge) is used.",
                     deviceSettings.GetConflictResolution(), kDefaultConflictRes);
        rule = ConflictRuleFor(kDefaultConflictRes);
    }

    auto postFilters = std::make_unique<CFilterSettingsComposite>();
    if (context->IsFullSync(objectType)) {
        log::Debug(kCategory, "CreateSyncSettings: GetSyncEngineNegotiatedFullSync");
        log::Debug(kCategory, "CreateSyncSettings: delete pConflictSettings");
        // Every branch of the switch below sets a new rule, so the one handed over at the end is
        // not null.
        rule.reset();
        int32_t fullSyncType = deviceSettings.GetFullSyncType();
        // Must come before the switch, whose default branch stands for 2. Without this test a
        // value such as 7 would land there, and adds meant for the device would become deletions
        // in the PIM; with it, 7 becomes 0 and both sides are merged.
        if (fullSyncType < 0 || fullSyncType > 2) {
            log::Warning(kCategory,
                         "Undefined fullsync settings! FullSyncType %d is not defined; the default "
                         "%d (merge) is used.",
                         fullSyncType, kDefaultFullSyncType);
            fullSyncType = kDefaultFullSyncType;
        }
        // Filter and rule are chosen as a pair so that both favour the same side: the filter
        // treats the outputs after the run, the rule settles conflicts between a PIM item and a
        // device item. The numbers differ from those of ConflictRes, where keeping the PC's items
        // is 3 and the device's is 4, not 1 and 2.
        switch (fullSyncType) {
            case 0:
                postFilters->AddFilter(std::make_unique<CFullSyncMergeSetting>());
                rule = std::make_unique<CSettingsMerge>();
                break;
            case 1:
                postFilters->AddFilter(std::make_unique<CFullSyncKeepInPCSetting>());
                rule = std::make_unique<CSettingsKeepInPC>();
                break;
            default:  // 2
                postFilters->AddFilter(std::make_unique<CFullSyncKeepInDeviceSetting>());
                rule = std::make_unique<CSettingsKeepInDevice>();
                break;
        }
    } else {
        log::Debug(kCategory, "CreateSyncSettings: Fast sync");
        // Asked in a fast sync only; a full sync leaves deletions to the filter chosen above.
        if (deviceSettings.NoDeleteInPim(objectType)) {
            log::Debug(kCategory, "CreateSyncSettings: NoDeleteInPim");
            postFilters->AddFilter(std::make_unique<CNoDeleteInPimSetting>());
        }
        // Added whatever NoDeleteInPim says now, so that rows marked as user deleted in an earlier
        // sync stay excluded after the setting has changed.
        preFilters->AddFilter(std::make_unique<CNoUserDeletedToDeviceSetting>());
    }

    // Has to follow the full-sync filters, which move entries to the other side's removals: added
    // earlier, it would leave those entries with the LUID of the side they no longer go to.
    postFilters->AddFilter(std::make_unique<CSetUidInAddToDeviceSetting>());
    // Both conditions are needed: the setting concerns to-do items, and the policy of another type
    // must not get this filter.
    if (!deviceSettings.ShouldSyncAllTodos() && objectType == XTODO) {
        log::Debug(kCategory, "CreateSyncSettings: !ShouldSyncAllTodos");
        postFilters->AddFilter(std::make_unique<CDeleteNonePendingTodoInDeviceSetting>());
    }
    // The calendar filters stand at the end of the list and so work on outputs whose UIDs are
    // already set.
    if (objectType == XEVENT) {
        log::Debug(kCategory, "CreateSyncSettings: XEVENT");
        postFilters->AddFilter(std::make_unique<CFilterSettingCalendar>());
        postFilters->AddFilter(std::make_unique<CFilterCalendarCleanDevice>());
    }

    settings->SetPreSynchronisationFilters(std::move(preFilters));
    settings->SetPostSynchronisationFilters(std::move(postFilters));
    settings->SetConflictSettings(std::move(rule));
    return settings;
}

}  // namespace halyard
