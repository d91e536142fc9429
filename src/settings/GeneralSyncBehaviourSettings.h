// The general filters of the session policy: the device's own calendar range, unchanged PIM
// updates, deletions that must not reach the PIM, the full-sync rules for items found on one side
// only, and the UID of outgoing items. Each rewrites the containers of one behaviour's
// transaction manager and returns true.
#pragma once

#include "platform/Text.h"
#include "settings/FilterSetting.h"
#include "toolbox/VariantTime.h"

namespace halyard {

class CObjectContainer;

// Pre-synchronisation, XEVENT only, when the device reports a calendar range: a PIM event that
// starts on or before the device's start date, or on or after its end date, is not synchronised.
class CPimDateOutsideDeviceDateRangeSetting : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CPimDateOutsideDeviceDateRangeSetting";

    // The two texts as the capability manager gave them (UTC date-time texts; a text shorter
    // than 8 characters sets no limit). The context is not owned and must outlive the filter.
    CPimDateOutsideDeviceDateRangeSetting(CSyncSessionContext& context, Text deviceStartDate,
                                          Text deviceEndDate);

    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }

    // FilterAwayIfOutsideTimeWindow on UpdatedFromPim_Luid with the two dates read as UTC.
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;

    // Walks `container` from the last entry to the first and ignores (from the PIM and from the
    // last sync) each event whose start D satisfies D <= start or D >= end, for each limit that
    // is valid. An entry that is empty, not an event, without a readable Start Time or with an
    // invalid one is logged (the text of the CWdxException raised for it) and stays.
    void FilterAwayIfOutsideTimeWindow(CTransactionManager& transMgr, CObjectContainer& container,
                                       const CDateTime& start, const CDateTime& end);

    const Text& GetDeviceStartDate() const { return m_deviceStartDate; }
    const Text& GetDeviceEndDate() const { return m_deviceEndDate; }

private:
    Text m_deviceStartDate;
    Text m_deviceEndDate;
    CSyncSessionContext& m_context;
};

// Pre-synchronisation, always: a PIM update whose content equals the device's copy as last
// synchronised is ignored together with that copy, so it never reaches the device.
class CRemoveUpdateFromPimIfUnchangedSetting : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CRemoveUpdateFromPimIfUnchangedSetting";
    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }
    // Sorts LastSyncItems by device LUID (it keeps that comparer) and compares each PIM update
    // with the last-synchronised item of the same device LUID.
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;
};

// Post-synchronisation, fast sync, when the type's "Delete...InPim" setting is off: the device's
// deletions are not passed to the PIM; the device row gets status 800 (user deleted on the
// device), which keeps the PIM's later changes to the item off the device.
class CNoDeleteInPimSetting : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CNoDeleteInPimSetting";
    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }
    // UserDeleteSettingOnOutput on RemovesToPim.
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;
    // Takes every entry of device origin out of `container` and sets its device row's status to
    // 800 (the result is not examined; the row and its mapping stay). Other entries stay.
    void UserDeleteSettingOnOutput(CObjectContainer& container, CSyncSessionContext& context);
};

// Post-synchronisation, full sync with "FullSyncType" 2: every add or update meant for the device
// becomes a deletion in the PIM.
class CFullSyncKeepInDeviceSetting : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CFullSyncKeepInDeviceSetting";
    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;
};

// Post-synchronisation, full sync with "FullSyncType" 1: every add or update meant for the PIM
// becomes a deletion on the device.
class CFullSyncKeepInPCSetting : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CFullSyncKeepInPCSetting";
    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;
};

// Post-synchronisation, full sync with "FullSyncType" 0: both outputs are sent as the
// synchronisation run left them.
class CFullSyncMergeSetting : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CFullSyncMergeSetting";
    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;
};

// Post-synchronisation, always: every entry of the four outputs carries the target side's LUID
// as its only UID value (device LUID towards the device, PIM LUID towards the PIM). Entries that
// later filters add are not touched.
class CSetUidInAddToDeviceSetting : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CSetUidInAddToDeviceSetting";
    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;
};

}  // namespace halyard
