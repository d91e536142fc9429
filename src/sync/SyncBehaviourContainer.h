// The per-type synchronisation behaviours of a session: CSyncBehaviour (one per object type) and
// CBehaviourMap, which drives all of them through the phases of SyncDone in ascending type order.
//
// SyncBehaviourContainer.cpp holds construction and destruction, the PIM name, the nine item
// entry points (each hands its item to the transaction manager, which owns it from then on), the
// internal status lines, the filter phases over the type's session settings, and the map with its
// iteration and result rules. The identifier preparation and the PIM data request are in
// PimDataRequest.cpp, the synchronisation run and conflict resolution in SyncBehaviourSync.cpp,
// the send phase with MapLUID in SendPhase.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "platform/HResult.h"
#include "platform/Text.h"
#include "session/TransactionManager.h"

namespace halyard {

class CObjectContainer;
class CSyncDatabaseMgr;
class CSyncDeviceProxy;
class CSyncSessionContext;
class CSyncSessionSettings;
class CXObject;

class CSyncBehaviour {
public:
    // Reads the type's full-sync flag from the context and "FullSyncType" and "ConflictRes" from
    // the device settings, builds the type's session settings (CreateSyncSettings) and the
    // transaction manager. Traces "CSyncBehaviour". REQUIRES: context present and outliving the
    // behaviour.
    CSyncBehaviour(CSyncSessionContext* context, int32_t objectType);
    // Traces "~CSyncBehaviour"; frees the LUID array, the session settings and the transaction
    // manager with every item.
    ~CSyncBehaviour();
    CSyncBehaviour(const CSyncBehaviour&) = delete;
    CSyncBehaviour& operator=(const CSyncBehaviour&) = delete;

    // A repeated request for the type in the same session: the full-sync flag, "FullSyncType",
    // "ConflictRes" and the session settings are read again from the context, as the
    // constructor reads them; the items already filed stay.
    void Renegotiate();

    // Logs "SetPIMName(%s)" and stores the PIM's DID, which keys the PIM's mapping rows.
    void SetPIMName(const Text& name);
    const Text& GetPIMName() const { return m_pimName; }

    // Item entry points: each traces itself and files the item in the transaction manager,
    // which takes ownership. REQUIRES: item present.
    void AddFromPim(std::unique_ptr<CXObject> item);
    void UpdateFromPim(std::unique_ptr<CXObject> item);
    void RemoveFromPim(std::unique_ptr<CXObject> item);
    void FailedItemFromPim(std::unique_ptr<CXObject> item);
    void AddFromDevice(std::unique_ptr<CXObject> item);
    void UpdateFromDevice(std::unique_ptr<CXObject> item);
    void RemoveFromDevice(std::unique_ptr<CXObject> item);
    void FailedItemFromDevice(std::unique_ptr<CXObject> item);
    void ItemFromLastSync(std::unique_ptr<CXObject> item);

    // --- Phases of SyncDone (true on success) ---
    // Identifier preparation of the device's items; in a full sync the stale mappings are
    // removed; then the PIM side's anchor time is derived.
    bool DoPreSynchronizationOperations();
    // The session settings' pre- / post-synchronisation filter list on the transaction manager;
    // true when the type has no list.
    bool ApplyPreSynchronisationFilters();
    bool ApplyPostSynchronisationFilters();
    // The synchronisation run: removes, then adds and updates, matched and transferred or
    // dropped.
    bool PerformSynchronisation();
    // The conflict rule's outcome applied to a PIM item and a device item changed on both sides.
    bool DoConflictResolution(CXObject* pimItem, CXObject* deviceItem);
    // The transaction manager's TransformOutputItems.
    bool TransformOutputItemsBeforeSendOperation();
    // The container counts of a phase (3, 1, 2, 0, 4) at debug level; other phases log nothing.
    void LogInternalStatus(int32_t phase);

    // --- Data requests and identifiers ---
    // Asks the PIM for its items of this type (start, stop, filter; status in/out).
    bool GetXObjectsFromPim(const Text& startTime, const Text& stopTime, const Text& filter,
                            int32_t* smlStatus);
    // Completes the PIM's reported items with their device LUIDs and GUIDs.
    bool SetGuidLuidsForXObjectsFromPim();
    // Appends the LUIDs that `did` had for this type at the last sync.
    bool GetLuidFromLastSync(const Text& did, std::vector<Text>& luids);
    // Replaces a provisional LUID that the engine gave an item on side `did`. S_OK when mapped;
    // E_INVALIDARG when this type knows no such item (the session then tries the next type).
    HRESULT MapLUID(const Text& did, int32_t objectType, int32_t* smlStatus, const Text& oldLuid,
                    const Text& newLuid);

    // --- Steps of the phases (the synchronisation core) ---
    // Matching of the removes, then of the adds and updates, of both sides.
    void PerformSynchronisationForRemoves();
    void PerformSynchronisationForAddUpdates();
    // Appends the PIM's LUIDs of the last sync to the PIM LUID list and builds the array handed
    // to the PIM; false when the array was built before.
    bool LoadPIMLuidListFromDB();
    // The LUID that side `targetDid` gave the item that side `sourceDid` knows as `luid`; empty
    // when there is none or the lookup fails.
    Text GetGuidFromDB(const Text& luid, const Text& sourceDid, const Text& targetDid);
    // Completes the device's reported items with their PIM LUIDs and GUIDs; an update the
    // database does not know becomes an add, and in a full sync every device item is an add.
    void SetGuidLuidsForXObjectsFromDevice();
    // Full sync: forgets every pair whose PIM item is gone and that no device item refers to
    // (pairs whose removal is carried stay).
    void RemoveOldMappingsDB();
    // Removals carried from a session of this device that did not end well (rows with status
    // kRowStatusRemovalSent), and in a slow sync those that the last session sent the device
    // (kRowStatusRemovalUnconfirmed): an item that the side which was sent the removal still
    // reports is taken out of its input and removed from that side again, instead of being
    // synchronised.
    void CarryRemovals();
    // After a session that ended well: forgets every pair of this device and type whose removal
    // was sent to the PIM (the PIM stored its session before it answered SyncDone) and those
    // whose removal an earlier session sent the device and this one did not send again; the
    // removals this session sent the device become kRowStatusRemovalUnconfirmed.
    void ForgetSentRemovals();
    // At the start of a fast sync of the type: the device's anchors show that it stored its last
    // session, so the removals that session sent it (kRowStatusRemovalUnconfirmed) have arrived
    // and their pairs are forgotten.
    void ForgetConfirmedRemovals();
    // Before the send phase: marks the row of every pair whose removal is about to be sent to a
    // side as sent (kRowStatusRemovalSent), so that a session that breaks off before or during
    // that call carries the removal like one that went out.
    void MarkRemovalsAboutToBeSent();
    // Marks the row of `side` of a removed item's pair as sent (kRowStatusRemovalSent).
    void MarkRemovalSent(CXObject& item, int32_t side);
    // The PIM side's next anchor: the latest modification time of the PIM's items plus one
    // second.
    void UpdateSyncAnchorsFromPim();

    // The send phase towards one side (101 device, 100 PIM); false (status 2, or 1 when a client
    // answered a send with a failure or a non-zero success code) stops the send.
    bool SendAddUpdates(int32_t side, int32_t* status);
    bool SendRemoves(int32_t side, int32_t* status);
    bool HandleFailed(int32_t side, int32_t* status);
    bool SendItems(CSyncDeviceProxy* client, CObjectContainer* container, int32_t side,
                   int32_t* status);
    // NotifyChanges (removes 3, adds 1, updates 2) for one side.
    void NotifyChangeCounts(int32_t side, int32_t objectType);
    void CountAddAndUpdates(CObjectContainer& container, int32_t& adds, int32_t& updates);
    // Records a sent (or matched) item's identifiers in the mapping database.
    // `sent`: the item was just sent to `side` (an added one then gets the provisional row
    // status there), as opposed to a pair recorded without sending.
    void UpdateDatabaseWithXObjectInfo(CXObject* item, int32_t side, bool sent = false);
    void UpdatePimDatarecord(CXObject* item, int32_t status, const Text& luid, const Text& guid,
                             const Text& did);
    // One summary line for the session's sync controller, when there is one.
    void DoNotifySyncController(int32_t operation, int32_t side, CXObject* item);

    // Whether a change that this session took in for the type was neither sent nor recorded:
    // one dropped undecided by the run, or one still waiting in an input or an output container.
    // The session then keeps the type's old anchors, so that the next sync sees the change again.
    bool HasUnfinishedChanges();
    // Marks a change of the type as dropped undecided.
    void MarkChangeDropped() { m_droppedChanges = true; }

    int32_t GetObjectType() const { return m_objectType; }
    bool IsFullSync() const { return m_fullSync; }
    int32_t GetFullSyncType() const { return m_fullSyncType; }
    int32_t GetConflictRes() const { return m_conflictRes; }
    CTransactionManager& GetTransactionManager() { return *m_transMgr; }
    CSyncSessionContext* GetContext() const { return m_context; }
    CSyncSessionSettings* GetSessionSettings() const { return m_sessionSettings.get(); }
    // The PIM's LUIDs of the last sync, as a list and as the array handed to the PIM.
    std::vector<Text>& GetPimLuidList() { return m_pimLuidList; }
    std::unique_ptr<std::vector<Text>>& GetPimLuidArray() { return m_pblLuid; }

private:
    std::vector<Text> m_pimLuidList;
    std::unique_ptr<std::vector<Text>> m_pblLuid;
    int32_t m_objectType;
    bool m_fullSync;
    int32_t m_fullSyncType = 0;
    int32_t m_conflictRes = 0;
    Text m_pimName;
    std::unique_ptr<CSyncSessionSettings> m_sessionSettings;
    std::unique_ptr<CTransactionManager> m_transMgr;
    CSyncSessionContext* m_context;
    bool m_droppedChanges = false;
    // The GUIDs of the pairs whose removal CarryRemovals found carried.
    std::unordered_set<Text> m_carriedGuids;
};

// Object type to owned behaviour, iterated in ascending type order. Every phase visits all
// behaviours and goes on past a failing one.
class CBehaviourMap {
public:
    CBehaviourMap();
    // Deletes every behaviour.
    ~CBehaviourMap();
    CBehaviourMap(const CBehaviourMap&) = delete;
    CBehaviourMap& operator=(const CBehaviourMap&) = delete;

    // Enters the behaviour under its type. False (and the behaviour is destroyed) when the map
    // already holds one for that type.
    bool Add(std::unique_ptr<CSyncBehaviour> behaviour);
    // The behaviour of the type, or null.
    CSyncBehaviour* Lookup(int32_t objectType) const;
    int32_t GetCount() const { return static_cast<int32_t>(m_behaviours.size()); }
    // The behaviours in ascending type order.
    std::vector<CSyncBehaviour*> GetBehaviours() const;

    // A failing behaviour logs "Failed to DoPreSynchronizationOperations for type %s"; the map
    // always reports success.
    bool DoPreSynchronizationOperations();
    // Success only when every behaviour succeeded.
    bool ApplyPreSynchronisationFilters();
    // A failing behaviour logs "Failed to synchronise objects for type %s"; always success.
    bool PerformSynchronisation();
    // Success only when every behaviour succeeded.
    bool ApplyPostSynchronisationFilters();
    bool TransformOutputItemsBeforeSendOperation();
    void LogInternalStatus(int32_t phase);
    // Sets the force-full-sync setting of every behaviour's type to `flag`.
    void ChangeFullSyncStatus(bool flag);
    // ForgetSentRemovals of every behaviour.
    void ForgetSentRemovals();
    // MarkRemovalsAboutToBeSent of every behaviour.
    void MarkRemovalsAboutToBeSent();
    // The announcement of the change counts to both clients, then the send phase (status out:
    // 2 when the send failed).
    bool NotifyChangeInformation();
    bool ProcessSendOperations(int32_t* status);
    // The types whose behaviour HasUnfinishedChanges, each logged at warning level.
    std::vector<int32_t> GetTypesWithUnfinishedChanges() const;

private:
    std::map<int32_t, std::unique_ptr<CSyncBehaviour>> m_behaviours;
};

}  // namespace halyard
