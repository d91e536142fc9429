/*
 * Files each item under its side and operation, then moves it between lists by pointer as the
 * session decides what happens to it. Insertions go through one private helper, which stamps the
 * operation, adds the raw pointer to one or two working lists and hands ownership to the manager's
 * own base container. Transfers and ignores read the stamped operation back to find the list the
 * item sits in, so insertion must come first and the operation must stay unchanged in between.
 * Working lists only refer to items, which live until the manager is destroyed.
 */
#include "session/TransactionManager.h"

#include <utility>

#include "infra/Logger.h"
#include "session/ComparerXObjectFullSync.h"
#include "session/ComparerXObjectLuid.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "engine.syncsession.transactionmanager";

// Adds and updates share the same lists, so transfers and ignores treat the two alike.
bool IsAddOrUpdate(int32_t operation) {
    return operation == XOPERATION_ADDED || operation == XOPERATION_UPDATED;
}
}  // namespace

CTransactionManager::CTransactionManager(CSyncSessionContext* context,
                                         std::unique_ptr<CXObjectComparer> luidComparer,
                                         std::unique_ptr<CXObjectComparer> dataComparer)
    : CObjectContainer(0, DEFAULT_CAPACITY, DEFAULT_GROW_BY), m_context(context) {
    FunctionTracer trace(kCategory, "CTransactionManager");
    // Only the two lists of PIM adds and updates get a comparer here. They hold the same items but
    // compare them in different ways, so each takes over its own.
    m_updatedFromPimLuid.SetComparer(std::move(luidComparer));
    m_updatedFromPimData.SetComparer(std::move(dataComparer));
}

// Delegates so that both constructors share one body. Two separate comparer objects are made
// because each list takes ownership of one.
CTransactionManager::CTransactionManager(CSyncSessionContext* context)
    : CTransactionManager(context, std::make_unique<CComparerXObjectLuid>(context),
                          std::make_unique<CComparerXObjectFullSync>(context)) {}

CTransactionManager::~CTransactionManager() {
    FunctionTracer trace(kCategory, "~CTransactionManager");
    // The items go first; the containers (and their comparers) follow as members.
    DeleteAll();
}

void CTransactionManager::Insert(std::unique_ptr<CXObject> item, int32_t operation,
                                 CObjectContainer* first, CObjectContainer* second) {
    // The raw pointer is taken before ownership moves on the last line, because `item` is empty
    // after that move.
    CXObject* raw = item.get();
    // A negative operation, such as the -1 passed for last-sync items, leaves the item's own
    // operation as it is.
    if (operation >= 0) {
        raw->SetOperation(operation);
    }
    if (first) {
        first->Add(raw);
    }
    if (second) {
        second->Add(raw);
    }
    // The qualified call goes to the manager's own base container, which owns the item from here
    // on.
    CObjectContainer::Add(std::move(item));
}

void CTransactionManager::InsertAddFromPim(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InsertAddFromPim");
    // The item is now in three lists: the two PIM update lists and the owning one. Whatever takes
    // it out of one update list must also take it out of the other.
    Insert(std::move(item), XOPERATION_ADDED, &m_updatedFromPimLuid, &m_updatedFromPimData);
}

void CTransactionManager::InsertUpdateFromPim(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InsertUpdateFromPim");
    Insert(std::move(item), XOPERATION_UPDATED, &m_updatedFromPimLuid, &m_updatedFromPimData);
}

void CTransactionManager::InsertRemoveFromPim(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InsertRemoveFromPim");
    Insert(std::move(item), XOPERATION_REMOVED, &m_removedFromPim, nullptr);
}

void CTransactionManager::InsertFailedItemFromPim(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InsertFailedItemFromPim");
    // Neither the transfers nor the ignores handle XOPERATION_FAILED, so an item with this
    // operation stays in its failure list.
    Insert(std::move(item), XOPERATION_FAILED, &m_failedFromPim, nullptr);
}

void CTransactionManager::InsertAddFromDevice(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InsertAddFromDevice");
    Insert(std::move(item), XOPERATION_ADDED, &m_updatedFromDevice, nullptr);
}

void CTransactionManager::InsertUpdateFromDevice(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InsertUpdateFromDevice");
    Insert(std::move(item), XOPERATION_UPDATED, &m_updatedFromDevice, nullptr);
}

void CTransactionManager::InsertRemoveFromDevice(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InsertRemoveFromDevice");
    Insert(std::move(item), XOPERATION_REMOVED, &m_removedFromDevice, nullptr);
}

void CTransactionManager::InsertFailedItemFromDevice(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InsertFailedItemFromDevice");
    Insert(std::move(item), XOPERATION_FAILED, &m_failedFromDevice, nullptr);
}

void CTransactionManager::InserRemoveToDevice(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InserRemoveToDevice");
    // Goes straight into an output list, with no input list or transfer in between.
    Insert(std::move(item), XOPERATION_REMOVED, &m_removesToDevice, nullptr);
}

void CTransactionManager::InsertItemFromLastSync(std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "InsertItemFromLastSync");
    Insert(std::move(item), -1, &m_lastSyncItems, nullptr);
}

bool CTransactionManager::MoveItem(CObjectContainer& source, CObjectContainer& target,
                                   CXObject* item) {
    FunctionTracer trace(kCategory, "MoveItem");
    // The result of the removal is not checked, so an item missing from `source` is still appended
    // to `target`. Callers must pass an item that is still waiting in `source`; transferring it a
    // second time would append it again.
    source.Remove(item);
    return target.Add(item) >= 0;
}

bool CTransactionManager::DoPimToDeviceTransfer(CXObject* item) {
    FunctionTracer trace(kCategory, "DoPimToDeviceTransfer");
    // The operation alone picks the source list. For example, an item from InsertUpdateFromPim
    // carries XOPERATION_UPDATED, so it leaves the Luid list, joins the updates to the device and
    // then leaves the Data list.
    const int32_t operation = item->GetOperation();
    if (operation == XOPERATION_REMOVED) {
        if (!MoveItem(m_removedFromPim, m_removesToDevice, item)) {
            log::Error(kCategory, "Failed to move removed item from pim input to device output. ");
            return false;
        }
        return true;
    }
    if (IsAddOrUpdate(operation)) {
        if (!MoveItem(m_updatedFromPimLuid, m_updatesToDevice, item)) {
            log::Error(kCategory,
                       "Failed to move added/updated item from pim input to device output. ");
            return false;
        }
        // Without this a later pass over the Data list would still meet an item that is already
        // bound for the device.
        m_updatedFromPimData.Remove(item);
        return true;
    }
    log::Debug(kCategory, "Unhandled operation. Aborting.");
    return false;
}

// Mirrors the PIM direction, except that device adds and updates sit in a single input list, so
// one move is enough.
bool CTransactionManager::DoDeviceToPimTransfer(CXObject* item) {
    FunctionTracer trace(kCategory, "DoDeviceToPimTransfer");
    const int32_t operation = item->GetOperation();
    if (operation == XOPERATION_REMOVED) {
        if (!MoveItem(m_removedFromDevice, m_removesToPim, item)) {
            log::Error(kCategory, "Failed to move removed item from device input to pim output. ");
            return false;
        }
        return true;
    }
    if (IsAddOrUpdate(operation)) {
        if (!MoveItem(m_updatedFromDevice, m_updatesToPim, item)) {
            log::Error(kCategory,
                       "Failed to move added/updated item from device input to pim output. ");
            return false;
        }
        return true;
    }
    log::Debug(kCategory, "Unhandled operation. Aborting.");
    return false;
}

bool CTransactionManager::TransferItem(CXObject* item, int32_t direction) {
    FunctionTracer trace(kCategory, "TransferItem");
    // The direction must match the side the item came from, since the item's side is not checked
    // here.
    switch (direction) {
        case TRANSFER_PIM_TO_DEVICE:
            return DoPimToDeviceTransfer(item);
        case TRANSFER_DEVICE_TO_PIM:
            return DoDeviceToPimTransfer(item);
        default:
            log::Debug(kCategory, "Unhandled operation. Aborting.");
            return false;
    }
}

void CTransactionManager::IgnoreItemFromPim(CXObject* item) {
    FunctionTracer trace(kCategory, "IgnoreItemFromPim");
    const int32_t operation = item->GetOperation();
    if (operation == XOPERATION_REMOVED) {
        m_removedFromPim.Remove(item);
    } else if (IsAddOrUpdate(operation)) {
        m_updatedFromPimLuid.Remove(item);
        m_updatedFromPimData.Remove(item);
    } else {
        // Nothing was removed, so the log line below is skipped too.
        return;
    }
    // The item can still be read after its removal because the manager keeps owning it.
    log::Debug(kCategory, "Ignoring xobject from pim. Content = %s",
               log::Lazy([&] { return item->ToString(); }));
}

void CTransactionManager::IgnoreItemFromDevice(CXObject* item) {
    FunctionTracer trace(kCategory, "IgnoreItemFromDevice");
    const int32_t operation = item->GetOperation();
    if (operation == XOPERATION_REMOVED) {
        m_removedFromDevice.Remove(item);
    } else if (IsAddOrUpdate(operation)) {
        m_updatedFromDevice.Remove(item);
    } else {
        return;
    }
    log::Debug(kCategory, "Ignoring xobject from device. Content = %s",
               log::Lazy([&] { return item->ToString(); }));
}

void CTransactionManager::IgnoreItemFromLastSync(CXObject* item) {
    FunctionTracer trace(kCategory, "IgnoreItemFromLastSync");
    // Last-sync items lie in one list whatever their operation, so there is no operation to test
    // and the line is logged every time.
    log::Debug(kCategory, "Ignoring xobject from last sync. Content = %s",
               log::Lazy([&] { return item->ToString(); }));
    m_lastSyncItems.Remove(item);
}

}  // namespace halyard
