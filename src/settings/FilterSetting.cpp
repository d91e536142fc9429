/*
 * Provides the steps that concrete filters combine, and the list that runs filters in turn. A
 * clean-up usually gathers LUIDs from the mapping database, strikes out those that need no work
 * with RemoveFirstLuid, fetches the others with GetItemFromDevice and hands them to
 * UserDeleteObject. RemovesToDevice in the transaction manager is the shared record of what is
 * already being removed. The filters of a list work on the same containers, so a later one sees
 * what the earlier ones left.
 */
#include "settings/FilterSetting.h"

#include <algorithm>
#include <utility>

#include "infra/Logger.h"
#include "session/SyncDeviceProxy.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSessionRegistry.h"
#include "session/TransactionManager.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {

constexpr const char* kFilterCategory = "engine.syncsession.settings.filter";
constexpr const char* kCompositeCategory = "engine.FilterSettingComposite";

// Device row statuses of items that no longer count as present on the device: user deleted on
// the device, user deleted on the server side, failed, device full.
const std::vector<int32_t> kNotOnDeviceStatus{SML_STATUS_USER_DELETED,
                                              SML_STATUS_USER_DELETE_SERVER, SML_STATUS_FAILED,
                                              SML_STATUS_DEVICE_FULL};

}  // namespace

// --- CFilterSetting ---

CFilterSetting::CFilterSetting() = default;
CFilterSetting::~CFilterSetting() = default;

void CFilterSetting::GetAllLUIDsInDevice(const Text& did, int32_t objectType,
                                         std::vector<Text>& luids) {
    FunctionTracer trace(kFilterCategory, "GetAllLUIDsInDevice");
    // The method returns nothing, so a caller cannot tell a list cut short by a failure from a
    // full one; the log line is the only sign.
    if (FAILED(m_db.GetLuidWithStatus(did, objectType, kNotOnDeviceStatus, luids))) {
        log::Debug(kFilterCategory,
                   "Failed to retrieve all items from the device (from the database)");
    }
}

bool CFilterSetting::IsRemovedFromDevice(CTransactionManager& transMgr, const Text& luid) {
    CObjectContainer& removesToDevice = transMgr.GetRemovesToDevice();
    for (int32_t i = 0; i < removesToDevice.GetCount(); ++i) {
        CXObject* removal = removesToDevice.GetAt(i);
        // Null entries are passed over. The match is on the LUID alone, and the object type plays
        // no part.
        if (removal != nullptr && removal->GetDeviceLuid() == luid) {
            return true;
        }
    }
    return false;
}

bool CFilterSetting::UserDeleteObject(std::unique_ptr<CXObject> item, CSyncSessionContext& context,
                                      CTransactionManager& transMgr) {
    FunctionTracer trace(kFilterCategory, "UserDeleteObject");
    // LUID and type form the key for the check and both lookups below, so they are read while the
    // item is still held here.
    const Text luid = item->GetDeviceLuid();
    const int32_t type = item->GetType();
    // A filter may meet the same item twice, for instance in the PIM's updates and again among the
    // device's tasks. The second call returns false, and the item passed in is destroyed on
    // return.
    if (IsRemovedFromDevice(transMgr, luid)) {
        log::Debug(kFilterCategory,
                   "Item with Luid %s is already removed from the device in this session", luid);
        return false;
    }
    // Failed lookups leave the texts empty: the deletion still goes to the device.
    Text guid;
    m_db.GetGuid(context.GetDeviceId(), type, luid, guid);
    Text pimLuid;
    m_db.GetMappedLuid(context.GetDeviceId(), type, luid, context.GetPimKey(), pimLuid);
    // Both ids are set even when the lookups found nothing, so the deletion does not go out with
    // ids that the item brought along.
    item->SetGuid(guid);
    item->SetPimLuid(pimLuid);
    // This status is also in kNotOnDeviceStatus, so once the device row carries it,
    // GetAllLUIDsInDevice stops listing the item.
    item->SetStatus(SML_STATUS_USER_DELETE_SERVER);
    transMgr.InserRemoveToDevice(std::move(item));
    return true;
}

std::unique_ptr<CXObject> CFilterSetting::GetItemFromDevice(CSyncSessionContext& context,
                                                            const Text& luid, int32_t objectType) {
    // There may be no registry, or a registry without a device proxy; both end in null, which
    // callers treat as an item to skip. The local shared pointers keep both objects alive during
    // the call.
    const std::shared_ptr<CSyncSessionRegistry> registry = CSyncSessionRegistry::Peek();
    const std::shared_ptr<CSyncDeviceProxy> device =
        registry ? registry->GetDeviceProxy() : nullptr;
    if (!device) {
        return nullptr;
    }
    std::unique_ptr<CXObject> item;
    int32_t status = SML_STATUS_OK;
    const HRESULT hr = device->Fire_Get(context.GetSessionId(), luid, objectType, &item, &status);
    // Each condition catches a different case: the call itself failed, the call worked but the
    // device reported another status, or no item came back. An item delivered with a bad status is
    // released here.
    if (FAILED(hr) || status != SML_STATUS_OK || !item) {
        return nullptr;
    }
    // The deletion is addressed by the device LUID; a device that leaves it out of the item it
    // delivers still gets the LUID it was asked for.
    if (item->GetDeviceLuid().empty()) {
        item->SetDeviceLuid(luid);
    }
    return item;
}

void CFilterSetting::RemoveFirstLuid(std::vector<Text>& luids, const Text& luid) {
    // At most one entry goes and the order of the others stays: taking "a" from {"a", "b", "a"}
    // leaves {"b", "a"}. An unknown LUID changes nothing.
    const auto it = std::find(luids.begin(), luids.end(), luid);
    if (it != luids.end()) {
        luids.erase(it);
    }
}

// --- CFilterSettingsComposite ---

CFilterSettingsComposite::CFilterSettingsComposite() = default;

CFilterSettingsComposite::~CFilterSettingsComposite() = default;

int32_t CFilterSettingsComposite::AddFilter(std::unique_ptr<CFilterSetting> filter) {
    // The name is logged before the move, because the pointer is null afterwards.
    log::Debug(kCompositeCategory, "AddFilter %s", filter->GetRuntimeClassName());
    m_filters.push_back(std::move(filter));
    // The first filter gets index 0. An index stays valid, since the class has no way to take a
    // filter out or reorder the list.
    return static_cast<int32_t>(m_filters.size()) - 1;
}

bool CFilterSettingsComposite::ApplyFilter(CTransactionManager& transMgr,
                                           CSyncSessionContext& context) {
    bool result = true;
    for (const std::unique_ptr<CFilterSetting>& filter : m_filters) {
        log::Debug(kCompositeCategory, "ApplyFilter %s", filter->GetRuntimeClassName());
        // The filter runs whatever the earlier ones returned: with results true, false, true all
        // three run and the list answers false.
        if (!filter->ApplyFilter(transMgr, context)) {
            log::Error(kCompositeCategory, "ApplyFilter failed!!");
            result = false;
        }
    }
    return result;
}

}  // namespace halyard
