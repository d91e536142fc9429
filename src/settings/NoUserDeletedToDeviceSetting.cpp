/*
 * Drops PIM updates and removals whose device row is marked as deleted by the user, before the
 * synchronisation run sees them. Each entry is looked up in the database by device id, device LUID
 * and type, and a match is ignored through the transaction manager.
 */
#include "settings/NoUserDeletedToDeviceSetting.h"

#include "infra/Logger.h"
#include "infra/WdxException.h"
#include "session/SyncSessionContext.h"
#include "session/TransactionManager.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.filter.nouserdeletedtodevice";

// Device row status of an item that the user deleted on the device.

}  // namespace

bool CNoUserDeletedToDeviceSetting::ApplyFilter(CTransactionManager& transMgr,
                                                CSyncSessionContext& context) {
    FunctionTracer trace(kCategory, "ApplyFilter");
    const Text did = context.GetDeviceId();
    for (CObjectContainer* container :
         {&transMgr.GetUpdatedFromPim_Luid(), &transMgr.GetRemovedFromPim()}) {
        // Counts down so that an entry taken out by the ignore call does not shift those still to
        // be visited.
        for (int32_t i = container->GetCount() - 1; i >= 0; --i) {
            CXObject* item = container->GetAt(i);
            const Text luid = item->GetDeviceLuid();
            // Starts afresh for each item, so a status read for one entry cannot carry over to the
            // next.
            int32_t status = SML_STATUS_OK;
            try {
                const HRESULT hr = m_db.GetLuidStatus(did, luid, item->GetType(), status);
                if (FAILED(hr)) {
                    WDX_THROW(WDX_SEVERITY_WIN32, static_cast<int32_t>(hr),
                              u"Failed to get luid status");
                }
            } catch (const CWdxException& e) {
                log::Debug(kCategory, e.GetText());
                continue;
            }
            if (status == SML_STATUS_USER_DELETED) {
                log::Debug(kCategory, "Item '%s' is user deleted in device. Exclude from sync.",
                           luid);
                transMgr.IgnoreItemFromPim(item);
            }
        }
    }
    return true;
}

}  // namespace halyard
