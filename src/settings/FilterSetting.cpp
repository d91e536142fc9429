#include "settings/FilterSetting.h"

#include "infra/Logger.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "engine.FilterSettingComposite";
}

int CFilterSettingsComposite::AddFilter(std::unique_ptr<CFilterSetting> filter) {
    log::Debug(kCategory, "AddFilter %s", filter->GetRuntimeClassName());
    m_filters.push_back(std::move(filter));
    return static_cast<int>(m_filters.size()) - 1;
}

bool CFilterSettingsComposite::ApplyFilter(CTransactionManager& transMgr,
                                           CSyncSessionContext& context) {
    bool result = true;
    for (const auto& filter : m_filters) {
        log::Debug(kCategory, "ApplyFilter %s", filter->GetRuntimeClassName());
        if (!filter->ApplyFilter(transMgr, context)) {
            log::Error(kCategory, "ApplyFilter failed!!");
            result = false;
        }
    }
    return result;
}

}  // namespace halyard
