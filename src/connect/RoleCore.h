// RoleCore: what the device role and the PIM role share: the link to the engine (a client
// connection and one SyncEngine object with this role advised as its sink), the store and the
// report, the failure flag of the session, the engine's calls that both roles answer alike
// (GetDeviceName, GetCapabilities, Get, Add, Update, Remove, RemoveAll, NotifyChanges), the
// item calls to the engine and the MapLUID of what the engine added to the store.
//
// Internal to the connect library; DeviceRole and PimRole are its public faces.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connect/ItemStore.h"
#include "connect/SessionReport.h"
#include "session/SyncInterfaces.h"
#include "toolbox/XObject.h"

namespace halyard::client {
class CHalyardClient;
}

namespace halyard::connect {

// The local time as "YYYY-MM-DD hh:mm:ss", for the lines that begin a session.
std::string LocalTimeText();

// The kinds of item call a role sends to the engine.
enum class ChangeKind { ADD, UPDATE, REMOVE };

// One item call to the engine: the item (its LUID set as the role's side's LUID) and, once
// sent, the engine's answer.
struct OutgoingChange {
    ChangeKind kind = ChangeKind::ADD;
    std::unique_ptr<CXObject> item;
    // The store's LUID of the item (also on the item), for the report and the failure text.
    Text luid;
    HRESULT hr = S_OK;
    int32_t status = 0;
};

class RoleSink;

// How a session ended for the role.
enum class SessionOutcome {
    GOOD,      // ended well, and the store kept it (Commit)
    FAILED,    // failed (reported); the store kept nothing of it (Discard)
    NOT_KEPT,  // ended well, but the store could not keep it (reported); nothing of it is kept
};

class RoleCore {
public:
    // `device`: the role plays the device (its LUIDs are device LUIDs, the engine's Get is
    // answered with the last synchronised content), else the PIM.
    RoleCore(ItemStore& store, SessionReport& report, bool device);
    virtual ~RoleCore();
    RoleCore(const RoleCore&) = delete;
    RoleCore& operator=(const RoleCore&) = delete;

    // Connects to the service on the session bus (or the bus at `busAddress`), creates a
    // SyncEngine object and advises this role as its sink. False (reported) on failure.
    bool Attach(const std::string& busAddress);
    // Advises this role on an engine object the caller made (in process or remote); its calls
    // reach the role on the caller's thread.
    bool Attach(std::shared_ptr<ISyncEngine> engine);

    // Reports "error: <message>" and marks the session failed. Always false.
    bool Fail(const std::string& message);
    bool HasFailed() const { return m_failed; }
    // An item of the engine that the store could not apply: Fail, unless the store refuses
    // single items (ItemStore::FailsSessionOnItemFailure), then only the report's error line.
    void ItemFailed(const std::string& message);

    // How the last session ended.
    SessionOutcome Outcome() const {
        return m_failed ? SessionOutcome::FAILED
                        : (m_notKept ? SessionOutcome::NOT_KEPT : SessionOutcome::GOOD);
    }

protected:
    friend class RoleSink;

    // The engine's calls that both roles answer alike.
    HRESULT GetDeviceName(int32_t sessionId, Text* deviceName, int32_t objectType, int32_t* status);
    HRESULT GetCapabilities(int32_t sessionId, int32_t objectType, Blob* blob, int32_t* status);
    HRESULT Get(int32_t sessionId, const Text& luid, int32_t objectType, Blob* blob,
                int32_t* status);
    HRESULT Add(int32_t sessionId, int32_t objectType, const Blob& blob, int32_t* status);
    HRESULT Update(int32_t sessionId, int32_t objectType, const Blob& blob, int32_t* status);
    HRESULT Remove(int32_t sessionId, int32_t objectType, const Text& luid, int32_t* status);
    HRESULT RemoveAll(int32_t sessionId, int32_t objectType, int32_t* status);
    HRESULT NotifyChanges(int32_t sessionId, int32_t objectType, int32_t changeKind, int32_t count);
    // The engine's calls whose answers differ per role.
    virtual HRESULT SyncReq(int32_t sessionId, int32_t* status, int32_t objectType,
                            const Text& syncType, const Text& credentials,
                            const Text& pimProgId) = 0;
    virtual HRESULT GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                            const Text& stopTime, const Text& filter,
                            const std::vector<Text>& luids, int32_t* status) = 0;
    virtual HRESULT SyncDone(int32_t sessionId, int32_t status) = 0;
    virtual HRESULT AddDeviceId(int32_t sessionId, const Text& deviceId, int32_t* status) = 0;

    // The device id the store's calls are made for: the device of the open session.
    virtual Text StoreDeviceId() const = 0;

    // An outgoing change of the store's item `luid` (its current content; the last content of
    // an item deleted since the last session; only the LUID for an item the store no longer
    // holds).
    OutgoingChange StoreChange(ChangeKind kind, int32_t objectType, const Text& luid);
    // Sends the changes to the engine in order, each answer into its entry, and reports each:
    // each run of changes of one kind (up to kBatchItems) as one batch call. A change whose call
    // fails, or whose status is neither 200 nor `expected` of its kind (201 for an add of the
    // device, else 200), fails the session and ends the transfer after its batch. This is the
    // one place where items go to the engine.
    static constexpr size_t kBatchItems = 5000;
    bool Transfer(std::vector<OutgoingChange>& changes);

    // MapLUID for every item the engine added to the store with a final LUID in this session
    // (`bySmlType`: the type is given as its SyncML database, as a device does), in batches of
    // one object type.
    bool MapAddedLuids(const Text& did, bool bySmlType);
    // Forgets what the previous session left (failure flag, added items, synchronised types).
    void ResetSession();
    // Ends the store's session of `did`: Commit of the synchronised types when the session has
    // not failed (a refused Commit is reported and makes the outcome NOT_KEPT), else Discard.
    void EndStoreSession(const Text& did);

    ItemStore& m_store;
    SessionReport& m_report;
    bool m_device;
    std::unique_ptr<client::CHalyardClient> m_client;
    std::shared_ptr<ISyncEngine> m_engine;
    std::shared_ptr<RoleSink> m_sink;
    int32_t m_session = 0;
    bool m_failed = false;
    bool m_notKept = false;
    // The object types whose changes this session reported.
    std::set<int32_t> m_sessionTypes;

    struct AddedItem {
        int32_t type;
        Text provisional;
        Text luid;
    };
    std::vector<AddedItem> m_added;

private:
    // The item's blob with the side's LUID, UID and origin set.
    Blob ItemBlob(CXObject& item, const Text& luid) const;
};

// Hex text of an HRESULT, "0x8000FFFF".
std::string HexText(HRESULT hr);

}  // namespace halyard::connect
