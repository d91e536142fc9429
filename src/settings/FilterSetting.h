// The filter interface and the filter list. A filter changes the item containers of one
// behaviour's transaction manager before or after the synchronisation run; a list runs its
// filters in the order they were added.
#pragma once

#include <memory>
#include <vector>

namespace halyard {

class CSyncSessionContext;
class CTransactionManager;

class CFilterSetting {
public:
    CFilterSetting() = default;
    virtual ~CFilterSetting() = default;
    CFilterSetting(const CFilterSetting&) = delete;
    CFilterSetting& operator=(const CFilterSetting&) = delete;

    // The class name, as logged by the list.
    virtual const char* GetRuntimeClassName() const = 0;
    // Filters the containers of `transMgr`. Returns false on failure.
    virtual bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) = 0;
};

// An owned, ordered list of filters; itself a filter.
class CFilterSettingsComposite : public CFilterSetting {
public:
    CFilterSettingsComposite() = default;
    const char* GetRuntimeClassName() const override { return "CFilterSettingsComposite"; }

    // Logs "AddFilter %s" under "engine.FilterSettingComposite", takes ownership and returns the
    // filter's index in the list.
    int AddFilter(std::unique_ptr<CFilterSetting> filter);
    // Runs every filter in order ("ApplyFilter %s"); a failing filter logs "ApplyFilter failed!!"
    // at error level and does not stop the list. True when every filter succeeded.
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;

    int GetCount() const { return static_cast<int>(m_filters.size()); }
    // REQUIRES: 0 <= index < GetCount().
    CFilterSetting* GetAt(int index) const { return m_filters[index].get(); }

private:
    std::vector<std::unique_ptr<CFilterSetting>> m_filters;
};

}  // namespace halyard
