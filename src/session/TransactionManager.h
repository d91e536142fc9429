// CTransactionManager: the item store of one behaviour. It files every incoming item by side and
// operation into an input container, holds the output containers that the send phase empties
// towards each side, and offers the three moves the synchronisation run is made of: transfer an
// input item to the other side's output, ignore an input item, insert an item into an output.
//
// The manager is itself the owning all-items container: every item handed to it stays in it
// until the manager is destroyed, so an item can sit in several containers and move between them
// without being copied or deleted. Every other container only refers. Each PIM add or update sits
// in both UpdatedFromPim_Luid and UpdatedFromPim_Data until it is transferred or ignored; leaving
// one of them means leaving both. No operation deletes an item.
#pragma once

#include <cstdint>
#include <memory>

#include "session/ObjectContainer.h"

namespace halyard {

class CSyncSessionContext;
class CXObject;

// The input containers (what the clients reported).
class CInputObjectContainer : public CObjectContainer {
public:
    CInputObjectContainer() : CObjectContainer(1, DEFAULT_CAPACITY, DEFAULT_GROW_BY) {}
    int32_t Add(CXObject* item) override { return CObjectContainer::Add(item); }
    int32_t InsertSorted(CXObject* item) override { return CObjectContainer::InsertSorted(item); }
};

// The output containers (what the send phase delivers).
class COutputObjectContainer : public CObjectContainer {
public:
    COutputObjectContainer() : CObjectContainer(1, DEFAULT_CAPACITY, DEFAULT_GROW_BY) {}
    int32_t Add(CXObject* item) override { return CObjectContainer::Add(item); }
    int32_t InsertSorted(CXObject* item) override { return CObjectContainer::InsertSorted(item); }
};

// Directions of TransferItem.
enum TransferDirection : int32_t {
    TRANSFER_PIM_TO_DEVICE = 0,
    TRANSFER_DEVICE_TO_PIM = 1,
};

class CTransactionManager : public CObjectContainer {
public:
    // Creates the containers; installs `luidComparer` on UpdatedFromPim_Luid and `dataComparer`
    // on UpdatedFromPim_Data (either may be null: the container then has none until one is
    // installed). The context is not owned.
    CTransactionManager(CSyncSessionContext* context,
                        std::unique_ptr<CXObjectComparer> luidComparer,
                        std::unique_ptr<CXObjectComparer> dataComparer);
    // The same with the session's comparers (CComparerXObjectLuid, CComparerXObjectFullSync),
    // each created with the context.
    explicit CTransactionManager(CSyncSessionContext* context);
    // Deletes every item, then the containers and their comparers.
    ~CTransactionManager() override;

    const char* GetRuntimeClassName() const override { return "CTransactionManager"; }

    // Insertions: each sets the item's operation, appends it to its containers and to AllItems,
    // and takes ownership. REQUIRES: item present.
    void InsertAddFromPim(std::unique_ptr<CXObject> item);
    void InsertUpdateFromPim(std::unique_ptr<CXObject> item);
    void InsertRemoveFromPim(std::unique_ptr<CXObject> item);
    void InsertFailedItemFromPim(std::unique_ptr<CXObject> item);
    void InsertAddFromDevice(std::unique_ptr<CXObject> item);
    void InsertUpdateFromDevice(std::unique_ptr<CXObject> item);
    void InsertRemoveFromDevice(std::unique_ptr<CXObject> item);
    void InsertFailedItemFromDevice(std::unique_ptr<CXObject> item);
    void InserRemoveToDevice(std::unique_ptr<CXObject> item);
    // Keeps the item's operation.
    void InsertItemFromLastSync(std::unique_ptr<CXObject> item);

    // Removes `item` from `source` by identity (when it is there) and appends it to `target`.
    // True when the append gave a non-negative index, which it always does.
    bool MoveItem(CObjectContainer& source, CObjectContainer& target, CXObject* item);

    // By the item's operation: Removed moves RemovedFromPim -> RemovesToDevice; Added/Updated
    // moves UpdatedFromPim_Luid -> UpdatesToDevice and leaves UpdatedFromPim_Data. Any other
    // operation logs "Unhandled operation. Aborting." and fails.
    bool DoPimToDeviceTransfer(CXObject* item);
    // Removed: RemovedFromDevice -> RemovesToPim; Added/Updated: UpdatedFromDevice -> UpdatesToPim.
    bool DoDeviceToPimTransfer(CXObject* item);
    // Direction TRANSFER_PIM_TO_DEVICE or TRANSFER_DEVICE_TO_PIM; any other fails with
    // "Unhandled operation. Aborting." and changes nothing.
    bool TransferItem(CXObject* item, int32_t direction);

    // Takes an input item out of every work list of its side; it stays in AllItems. Items whose
    // operation is neither Removed, Added nor Updated are left alone without a log line.
    void IgnoreItemFromPim(CXObject* item);
    void IgnoreItemFromDevice(CXObject* item);
    void IgnoreItemFromLastSync(CXObject* item);

    // Rewrites the two add/update outputs before sending (cut to the target's capabilities, an
    // update merged with its last-synchronised copy). True on success.
    bool TransformOutputItems();

    // The containers. AllItems is the manager itself.
    CObjectContainer& GetAllItems() { return *this; }
    CObjectContainer& GetRemovedFromDevice() { return m_removedFromDevice; }
    CObjectContainer& GetFailedFromDevice() { return m_failedFromDevice; }
    CObjectContainer& GetUpdatedFromDevice() { return m_updatedFromDevice; }
    CObjectContainer& GetRemovedFromPim() { return m_removedFromPim; }
    CObjectContainer& GetFailedFromPim() { return m_failedFromPim; }
    CObjectContainer& GetUpdatedFromPim_Luid() { return m_updatedFromPimLuid; }
    CObjectContainer& GetUpdatedFromPim_Data() { return m_updatedFromPimData; }
    CObjectContainer& GetLastSyncItems() { return m_lastSyncItems; }
    CObjectContainer& GetUpdatesToDevice() { return m_updatesToDevice; }
    CObjectContainer& GetRemovesToDevice() { return m_removesToDevice; }
    CObjectContainer& GetUpdatesToPim() { return m_updatesToPim; }
    CObjectContainer& GetRemovesToPim() { return m_removesToPim; }

    CSyncSessionContext* GetContext() const { return m_context; }

private:
    void Insert(std::unique_ptr<CXObject> item, int32_t operation, CObjectContainer* first,
                CObjectContainer* second);

    CSyncSessionContext* m_context;
    CInputObjectContainer m_removedFromDevice;
    CInputObjectContainer m_failedFromDevice;
    CInputObjectContainer m_updatedFromDevice;
    CInputObjectContainer m_removedFromPim;
    CInputObjectContainer m_failedFromPim;
    CInputObjectContainer m_updatedFromPimLuid;
    CInputObjectContainer m_updatedFromPimData;
    CInputObjectContainer m_lastSyncItems;
    COutputObjectContainer m_updatesToDevice;
    COutputObjectContainer m_removesToDevice;
    COutputObjectContainer m_updatesToPim;
    COutputObjectContainer m_removesToPim;
};

}  // namespace halyard
