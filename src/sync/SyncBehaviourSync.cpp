// The synchronisation run of one behaviour: removes first, then adds and updates, each matched by
// device LUID and, failing that, by content; items changed on both sides go to the conflict rule.

#include <memory>
#include <unordered_set>
#include <vector>

#include "db/SyncDatabaseMgr.h"
#include "infra/Logger.h"
#include "session/ComparerXObjectFullSync.h"
#include "session/ComparerXObjectLuid.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSettings.h"
#include "settings/SyncSessionSettings.h"
#include "sync/ContentMatchIndex.h"
#include "sync/SyncBehaviourContainer.h"
#include "sync/TransformationManager.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.syncsession.syncbehaviourcontainer";

// Entries for which GetAt gives null are skipped, so gaps in the container cost no log line and
// cause no failure.
void LogDeviceLuids(CObjectContainer& container, const char* label) {
    for (int32_t i = 0; i < container.GetCount(); ++i) {
        if (CXObject* item = container.GetAt(i)) {
            log::Debug(kCategory, "%s deviceLUID = %s ", label, item->GetDeviceLuid());
        }
    }
}

// REQUIRES: the container is not empty. With a count of 0 the index would be -1, which is why each
// caller tests IsEmpty first.
CXObject* LastItem(CObjectContainer& container) {
    return container.GetAt(container.GetCount() - 1);
}

// Every decision takes the item out of its input; should one fail to do so, the item leaves
// here, so that each loop takes each item once. True when the item was still there: a change
// dropped undecided.
bool EnsureTaken(CObjectContainer& container, CXObject* item) {
    // Looking at the last position is enough, because the loops work from the back and only ever
    // decide the last item. If the decision took the item out, another item or nothing is at the
    // end and the pointers differ. The pointer is only compared here, not dereferenced.
    if (!container.IsEmpty() && LastItem(container) == item) {
        container.RemoveAt(container.GetCount() - 1);
        return true;
    }
    return false;
}

}  // namespace

bool CSyncBehaviour::PerformSynchronisation() {
    FunctionTracer trace(kCategory, "PerformSynchronisation");
    CTransactionManager& transMgr = *m_transMgr;
    if (m_sessionSettings == nullptr) {
        log::Error(kCategory,
                   "No session settings for type %s. Its items are not synchronised in this "
                   "session.",
                   GetSyncTypeName(m_objectType));
        for (CObjectContainer* input :
             {&transMgr.GetRemovedFromDevice(), &transMgr.GetUpdatedFromDevice(),
              &transMgr.GetFailedFromDevice(), &transMgr.GetRemovedFromPim(),
              &transMgr.GetUpdatedFromPim_Luid(), &transMgr.GetUpdatedFromPim_Data(),
              &transMgr.GetFailedFromPim(), &transMgr.GetLastSyncItems()}) {
            if (input != &transMgr.GetLastSyncItems() && !input->IsEmpty()) {
                MarkChangeDropped();
            }
            while (!input->IsEmpty()) {
                input->RemoveAt(input->GetCount() - 1);
            }
        }
        return true;
    }
    transMgr.GetUpdatedFromPim_Luid().SetComparer(
        std::make_unique<CComparerXObjectLuid>(m_context));
    {
        // The sort by content compares only the items whose identity keys are alike.
        auto dataComparer = std::make_unique<CComparerXObjectFullSync>(m_context);
        CComparerXObjectFullSync* sorting = dataComparer.get();
        sorting->UseIdentityKeys(m_objectType);
        transMgr.GetUpdatedFromPim_Data().SetComparer(std::move(dataComparer));
        sorting->DropIdentityKeys();
    }
    transMgr.GetRemovedFromPim().SetComparer(std::make_unique<CComparerXObjectLuid>(m_context));
    transMgr.GetUpdatedFromDevice().SetComparer(std::make_unique<CComparerXObjectLuid>(m_context));
    // The mapping rows that the run writes per item share one transaction (no client is called
    // in the run).
    CSyncDatabaseMgr::CBatch batch(m_context->GetDatabase());
    PerformSynchronisationForRemoves();
    PerformSynchronisationForAddUpdates();
    return true;
}

// Settles the removes of both sides against each other and against the other side's updates. A
// remove beats an update whichever side it comes from, and the conflict rule is not asked. The
// device's removes are walked first, so the second loop sees only PIM removes that no device
// remove was paired with.
void CSyncBehaviour::PerformSynchronisationForRemoves() {
    FunctionTracer trace(kCategory, "PerformSynchronisationForRemoves");
    CTransactionManager& transMgr = *m_transMgr;
    CObjectContainer& removedFromDevice = transMgr.GetRemovedFromDevice();
    CObjectContainer& removedFromPim = transMgr.GetRemovedFromPim();
    CObjectContainer& updatedFromPim = transMgr.GetUpdatedFromPim_Luid();
    CObjectContainer& updatedFromDevice = transMgr.GetUpdatedFromDevice();

    LogDeviceLuids(removedFromPim, "ZVDR_SE_DEBUG RemovedFromPIM");
    LogDeviceLuids(removedFromDevice, "ZVDR_SE_DEBUG removesFromDevice");

    while (!removedFromDevice.IsEmpty()) {
        CXObject* deviceItem = LastItem(removedFromDevice);
        log::Debug(kCategory, "PerformSynchronisationForRemoves: Perform Luid match");
        if (deviceItem->GetOperation() != XOPERATION_REMOVED) {
            // A full sync marks every device item as an add, removes included; the full sync
            // compares everything the device still holds, so the remove itself is dropped.
            log::Debug(kCategory, "Ignoring xobject from device. Content = %s",
                       log::Lazy([&] { return deviceItem->ToString(); }));
            // This drop is deliberate and is not marked as a dropped change, so it does not keep
            // the type's old anchors.
            removedFromDevice.RemoveAt(removedFromDevice.GetCount() - 1);
            continue;
        }
        // Removed on the device but changed in the PIM: the remove is passed on and the PIM's
        // change is discarded. The PIM item must leave its input here, or the add/update phase
        // would send it to the device that has just removed it.
        if (CXObject* pimItem = updatedFromPim.FindFirst(deviceItem)) {
            transMgr.TransferItem(deviceItem, TRANSFER_DEVICE_TO_PIM);
            transMgr.IgnoreItemFromPim(pimItem);
        } else if (CXObject* pimRemove = removedFromPim.FindFirst(deviceItem)) {
            // Neither side holds the item any longer, so nothing is sent and both removes are set
            // aside.
            transMgr.IgnoreItemFromDevice(deviceItem);
            transMgr.IgnoreItemFromPim(pimRemove);
            log::Debug(kCategory,
                       "Item removed both in PIM and device. Remove all mappings for this GUID");
            // The item is still readable after IgnoreItemFromDevice, because the containers only
            // refer to items that the transaction manager owns. Its GUID covers the mapping rows
            // of both sides.
            m_context->GetDatabase().RemoveAllMappingsForGuid(deviceItem->GetGuid());
        } else {
            transMgr.TransferItem(deviceItem, TRANSFER_DEVICE_TO_PIM);
        }
        if (EnsureTaken(removedFromDevice, deviceItem)) {
            MarkChangeDropped();
        }
    }

    log::Debug(kCategory,
               "PerformSynchronisationForRemoves: Transfering remaining items from Pim.");
    while (!removedFromPim.IsEmpty()) {
        CXObject* pimItem = LastItem(removedFromPim);
        // The mirror case: removed in the PIM but changed on the device. The device's update is
        // set aside so that the next phase does not add the item to the PIM again.
        if (CXObject* deviceUpdate = updatedFromDevice.FindFirst(pimItem)) {
            transMgr.IgnoreItemFromDevice(deviceUpdate);
        }
        transMgr.TransferItem(pimItem, TRANSFER_PIM_TO_DEVICE);
        if (EnsureTaken(removedFromPim, pimItem)) {
            MarkChangeDropped();
        }
    }
}

// Works in three passes: device items are matched by LUID, the unmatched ones by content, and
// whatever is left of the PIM's items goes to the device. A PIM item is held in both
// UpdatedFromPim_Luid and UpdatedFromPim_Data, so a decision about it has to reach both
// containers.
void CSyncBehaviour::PerformSynchronisationForAddUpdates() {
    FunctionTracer trace(kCategory, "PerformSynchronisationForAddUpdates");
    CTransactionManager& transMgr = *m_transMgr;
    CObjectContainer& updatedFromDevice = transMgr.GetUpdatedFromDevice();
    CObjectContainer& pimByLuid = transMgr.GetUpdatedFromPim_Luid();
    CObjectContainer& pimByData = transMgr.GetUpdatedFromPim_Data();

    LogDeviceLuids(pimByLuid, "ZVDR_SE_DEBUG UpdatesFromPIM");
    LogDeviceLuids(updatedFromDevice, "ZVDR_SE_DEBUG updatesFromDevice");

    // Finds the same first content match as a front-to-back scan of UpdatedFromPim_Data.
    const CComparerXObjectFullSync keyer(m_context);
    CContentMatchIndex contentIndex(pimByData, keyer, m_objectType);

    // The LUID matches of all device items come first: a PIM item that one of them takes is
    // never offered to the content search of another device item.
    std::vector<CXObject*> unmatched;
    // Remembers the PIM items paired by LUID whether or not the pairing led to a decision, so that
    // the second pass can turn them down as content matches.
    std::unordered_set<const CXObject*> takenByLuid;
    while (!updatedFromDevice.IsEmpty()) {
        CXObject* deviceItem = LastItem(updatedFromDevice);
        log::Debug(kCategory, "PerformSynchronisationForAddUpdates: Perform Luid match");
        log::Debug(kCategory,
                   "ZVDR_SYNCENGINE_DEBUG PerformSynchronisation "
                   "m_transMgr.GetUpdatedFromPim_Luid() count = %d",
                   pimByLuid.GetCount());
        CXObject* pimItem = pimByLuid.FindSorted(deviceItem);
        if (pimItem == nullptr) {
            // The item is parked outside the container, otherwise this loop would meet it at the
            // back again and not end. Only the pointer moves; ownership stays with the transaction
            // manager.
            unmatched.push_back(deviceItem);
            updatedFromDevice.RemoveAt(updatedFromDevice.GetCount() - 1);
            continue;
        }
        takenByLuid.insert(pimItem);
        int equal;
        {
            CComparerXObjectFullSync comparer(m_context);
            // A LUID match says only that both sides reported the same record. The content decides
            // whether there is a conflict at all: with a result of 0 both sides already agree and
            // nothing needs sending.
            equal = comparer.CompareObjects(pimItem, deviceItem);
        }
        if (equal == 0) {
            log::Info(kCategory,
                      "PerformSynchronisationForAddUpdates: data is equal no updates needed");
            transMgr.IgnoreItemFromPim(pimItem);
            transMgr.IgnoreItemFromDevice(deviceItem);
        } else {
            // The return value is not needed. Where no decision takes the device item out of its
            // input, EnsureTaken below finds it there and the change is marked as dropped.
            DoConflictResolution(pimItem, deviceItem);
        }
        if (EnsureTaken(updatedFromDevice, deviceItem)) {
            MarkChangeDropped();
        }
    }

    // Then the content search, in the order the items were taken (from the back). The items are
    // back in UpdatedFromDevice one at a time, so that a transfer finds them there.
    for (CXObject* deviceItem : unmatched) {
        // The container is empty at this point, so the added item is also the last one, which is
        // the position EnsureTaken checks. With input A, B, C the first pass parks C, B, A, and
        // they come back here in that order.
        updatedFromDevice.Add(deviceItem);
        log::Info(kCategory,
                  "PerformSynchronisationForAddUpdates: No match of Luid. No conflict "
                  "resolution based on luid was possible. XObject from device: %s",
                  log::Lazy([&] { return deviceItem->ToString(); }));
        CXObject* match = contentIndex.FindFirst(deviceItem);
        if (match != nullptr && takenByLuid.count(match) != 0) {
            // Only when a LUID match left its PIM item undecided; it is no candidate.
            log::Warning(kCategory,
                         "PerformSynchronisationForAddUpdates: the content match is paired by "
                         "Luid already. XObject content=%s",
                         log::Lazy([&] { return match->ToString(); }));
            // From here on the device item counts as unmatched and is transferred to the PIM.
            match = nullptr;
        }
        if (match != nullptr) {
            log::Info(kCategory,
                      "PerformSynchronisationForAddUpdates: Full datacompare matched item. "
                      "XObject content=%s",
                      log::Lazy([&] { return match->ToString(); }));
            // Both sides hold the same content under different identifiers, as when a mapping is
            // not known yet. Nothing is sent; only the pair is recorded.
            transMgr.IgnoreItemFromDevice(deviceItem);
            transMgr.IgnoreItemFromPim(match);
            // The pair is newly found, so a GUID that the device item brought along is not carried
            // into it. Both identifier changes must precede the database call, which records what
            // the item holds at that moment.
            deviceItem->SetGuid(Text());
            deviceItem->SetPimLuid(match->GetPimLuid());
            UpdateDatabaseWithXObjectInfo(deviceItem, SYNC_SIDE_PIM);
        } else {
            log::Info(kCategory,
                      "PerformSynchronisationForAddUpdates: Full datacompare failed to match "
                      "item. XObject content=%s",
                      log::Lazy([&] { return deviceItem->ToString(); }));
            transMgr.TransferItem(deviceItem, TRANSFER_DEVICE_TO_PIM);
        }
        if (EnsureTaken(updatedFromDevice, deviceItem)) {
            MarkChangeDropped();
        }
    }

    log::Debug(kCategory,
               "PerformSynchronisationForAddUpdates: Transfering remaining items from Pim.");
    // Only PIM items that no device item was paired with and decided against are left, and they go
    // to the device.
    while (!pimByData.IsEmpty()) {
        CXObject* pimItem = LastItem(pimByData);
        transMgr.TransferItem(pimItem, TRANSFER_PIM_TO_DEVICE);
        // Written out instead of calling EnsureTaken because the item also has to leave
        // UpdatedFromPim_Luid. Removing it from one container alone would leave a stale entry in
        // the other.
        if (!pimByData.IsEmpty() && LastItem(pimByData) == pimItem) {
            pimByData.RemoveAt(pimByData.GetCount() - 1);
            pimByLuid.Remove(pimItem);
            MarkChangeDropped();
        }
    }
}

// Combines two sources: the flag stands for changes that have already left every container
// undecided, the containers for changes still waiting. The answer is meaningful only after the
// send phase, since before it the output containers hold items that are simply not sent yet.
bool CSyncBehaviour::HasUnfinishedChanges() {
    if (m_droppedChanges) {
        return true;
    }
    CTransactionManager& transMgr = *m_transMgr;
    // The items of the last sync are not in the list, as they are not changes of this session.
    for (CObjectContainer* container :
         {&transMgr.GetRemovedFromDevice(), &transMgr.GetUpdatedFromDevice(),
          &transMgr.GetFailedFromDevice(), &transMgr.GetRemovedFromPim(),
          &transMgr.GetUpdatedFromPim_Luid(), &transMgr.GetUpdatedFromPim_Data(),
          &transMgr.GetFailedFromPim(), &transMgr.GetUpdatesToDevice(),
          &transMgr.GetRemovesToDevice(), &transMgr.GetUpdatesToPim(),
          &transMgr.GetRemovesToPim()}) {
        if (!container->IsEmpty()) {
            return true;
        }
    }
    return false;
}

// Carries out the rule's outcome for a matched pair. The winner is transferred, and the loser is
// set aside only once that transfer has succeeded; after a failed transfer the device item
// therefore stays in its input, where the caller finds it and marks the change as dropped.
bool CSyncBehaviour::DoConflictResolution(CXObject* pimItem, CXObject* deviceItem) {
    FunctionTracer trace(kCategory, "DoConflictResolution");
    CTransactionManager& transMgr = *m_transMgr;
    const int32_t outcome =
        m_sessionSettings != nullptr
            ? m_sessionSettings->ApplyConflictResolutionRule(m_context, pimItem, deviceItem)
            : -1;
    switch (outcome) {
        case CONFLICT_PIM_WINS:
            log::Debug(kCategory, "DoConflictResolution PIM wins.");
            // The other side already has this record, so the winner must go out as an update
            // whatever it was reported as. In a full sync, for example, every device item is
            // marked as an add, and sending a winner like that would create a duplicate.
            pimItem->SetOperation(XOPERATION_UPDATED);
            if (!transMgr.TransferItem(pimItem, TRANSFER_PIM_TO_DEVICE)) {
                return false;
            }
            transMgr.IgnoreItemFromDevice(deviceItem);
            return true;
        case CONFLICT_DEVICE_WINS:
            log::Debug(kCategory, "DoConflictResolution DEVICE wins.");
            deviceItem->SetOperation(XOPERATION_UPDATED);
            if (!transMgr.TransferItem(deviceItem, TRANSFER_DEVICE_TO_PIM)) {
                return false;
            }
            transMgr.IgnoreItemFromPim(pimItem);
            return true;
        case CONFLICT_NO_ONE_WINS:
            log::Debug(kCategory, "DoConflictResolution no one wins.");
            // Nothing is sent, so each side keeps its own content although the two differ.
            transMgr.IgnoreItemFromPim(pimItem);
            transMgr.IgnoreItemFromDevice(deviceItem);
            return true;
        case CONFLICT_BOTH_WIN:
            log::Debug(kCategory, "DoConflictResolution BOTH wins.");
            // The pair is split into two independent records, one new to each side. The old
            // mapping must go first, while the PIM item still carries the GUID that the next steps
            // clear.
            m_context->GetDatabase().RemoveAllMappingsForGuid(pimItem->GetGuid());
            pimItem->SetOperation(XOPERATION_ADDED);
            // The device has no LUID for this new record yet, so the item gets a provisional one
            // that MapLUID can replace later. It must not be empty, because TransformContainer
            // skips items without a LUID for the target side.
            pimItem->SetDeviceLuid(m_context->NextTempLuid());
            pimItem->SetGuid(Text());
            if (!transMgr.TransferItem(pimItem, TRANSFER_PIM_TO_DEVICE)) {
                return false;
            }
            deviceItem->SetOperation(XOPERATION_ADDED);
            // The device LUID serves as the provisional PIM LUID. A pair with device LUID 5 and
            // PIM LUID P9 thus becomes a device item with 5 for both sides, and a PIM item with P9
            // and a temporary device LUID.
            deviceItem->SetPimLuid(deviceItem->GetDeviceLuid());
            deviceItem->SetGuid(Text());
            return transMgr.TransferItem(deviceItem, TRANSFER_DEVICE_TO_PIM);
        default:
            return true;
    }
}

}  // namespace halyard
