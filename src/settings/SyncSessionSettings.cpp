#include "settings/SyncSessionSettings.h"

#include "engine/SyncSessionContext.h"
#include "infra/Logger.h"
#include "settings/SyncSettings.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.syncsession.syncsessionsettings";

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

// The rule of a full sync that "FullSyncType" names, or null for an undefined value.
std::unique_ptr<CConflictResolutionSettings> FullSyncRuleFor(int32_t fullSyncType) {
    switch (fullSyncType) {
        case 0:
            return std::make_unique<CSettingsMerge>();
        case 1:
            return std::make_unique<CSettingsKeepInPC>();
        case 2:
            return std::make_unique<CSettingsKeepInDevice>();
        default:
            return nullptr;
    }
}

}  // namespace

CSyncSessionSettings::CSyncSessionSettings() = default;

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

std::unique_ptr<CSyncSessionSettings> CreateSyncSettings(int32_t objectType,
                                                         CSyncSessionContext* context) {
    FunctionTracer trace(kCategory, "CreateSyncSettings");
    auto settings = std::make_unique<CSyncSessionSettings>();
    auto preFilters = std::make_unique<CFilterSettingsComposite>();

    const CSyncSettings& deviceSettings = context->GetSettings();
    std::unique_ptr<CConflictResolutionSettings> rule =
        ConflictRuleFor(deviceSettings.GetConflictResolution());
    if (rule == nullptr) {
        log::Fatal(kCategory, "Undefined conflict settings!");
        return nullptr;
    }

    auto postFilters = std::make_unique<CFilterSettingsComposite>();
    if (context->IsFullSync(objectType)) {
        log::Debug(kCategory, "CreateSyncSettings: GetSyncEngineNegotiatedFullSync");
        log::Debug(kCategory, "CreateSyncSettings: delete pConflictSettings");
        rule = FullSyncRuleFor(deviceSettings.GetFullSyncType());
        if (rule == nullptr) {
            log::Fatal(kCategory, "Undefined fullsync settings!");
            return nullptr;
        }
    } else {
        log::Debug(kCategory, "CreateSyncSettings: Fast sync");
    }

    settings->SetPreSynchronisationFilters(std::move(preFilters));
    settings->SetPostSynchronisationFilters(std::move(postFilters));
    settings->SetConflictSettings(std::move(rule));
    return settings;
}

}  // namespace halyard
