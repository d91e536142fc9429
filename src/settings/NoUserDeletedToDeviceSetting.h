// CNoUserDeletedToDeviceSetting: keeps the PIM's changes to items that the user deleted on the
// device (device row status 800, written by CNoDeleteInPimSetting) from reaching the device.
#pragma once

#include "settings/FilterSetting.h"

namespace halyard {

class CNoUserDeletedToDeviceSetting : public CFilterSetting {
public:
    // The runtime class is that of CFilterSetting: the filter list logs it as "CFilterSetting"
    // (GetRuntimeClassName is deliberately not overridden).

    // Walks UpdatedFromPim_Luid, then RemovedFromPim, each from the last entry to the first, and
    // ignores from the PIM each entry whose device row has status 800. A failed status lookup is
    // logged (the text of the CWdxException raised for it) and the entry stays. Returns true.
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;
};

}  // namespace halyard
