// CSyncSessionContext: the record that every part of one session shares: who the session is for
// (session id, DID, the device's capability id, the PIM's name), what was negotiated (one
// full-sync flag per object type, the sync anchors), what each side can store (capabilities per
// object type), the device's settings, the database, the optional sync controller and the
// counter of provisional device LUIDs. The session creates it with its id and destroys it last.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "db/SyncAnchor.h"
#include "db/SyncDatabaseMgr.h"
#include "platform/Text.h"
#include "session/SyncInterfaces.h"
#include "session/SyncSettings.h"

namespace halyard {

class CXObjectCapabilities;

class CSyncSessionContext {
public:
    // The first provisional device LUID of every session.
    static constexpr int32_t FIRST_TEMP_LUID = 60000000;

    // Traces "CSyncSessionContext" under "syncsession.context". Every type starts as a full
    // sync; no capabilities, anchors or controller.
    explicit CSyncSessionContext(int32_t sessionId);
    // Traces "~CSyncSessionContext"; releases the controller, the capabilities and the anchors.
    ~CSyncSessionContext();
    CSyncSessionContext(const CSyncSessionContext&) = delete;
    CSyncSessionContext& operator=(const CSyncSessionContext&) = delete;

    int32_t GetSessionId() const { return m_sessionId; }

    // Stores the DID and looks the device up in the sync controller (GetSyncControllerLocator):
    // when the controller knows the device, it becomes the session's controller and its
    // capability id the device capability id; otherwise the session has no controller and the
    // capability id keeps its previous value.
    void SetDeviceId(const Text& did);
    Text GetDeviceId() const { return m_deviceId; }
    // The device's id in the capability manager, from the sync controller.
    Text GetDeviceUid() const { return m_deviceUid; }
    Text GetPimName() const { return m_pimName; }
    void SetPimName(const Text& name) { m_pimName = name; }
    // The DID of the PIM's mapping rows of this session's device: the PIM key when one is set,
    // else the PIM name. Each device keeps its own pairs with the PIM's items under its own key
    // (docs/mapping-rows.md).
    Text GetPimKey() const { return m_pimKey.empty() ? m_pimName : m_pimKey; }
    void SetPimKey(const Text& key) { m_pimKey = key; }
    // The PIM key of a device: the PIM name, the unit separator U+001F, the device id. Empty for
    // an empty PIM name.
    static Text MakePimKey(const Text& pimName, const Text& did);

    // The context owns the records from then on; a record already held for the type is replaced.
    void SetPimCapabilities(int32_t objectType, std::unique_ptr<CXObjectCapabilities> caps);
    void SetDeviceCapabilities(int32_t objectType, std::unique_ptr<CXObjectCapabilities> caps);
    // The record, or null.
    CXObjectCapabilities* GetPimCapabilities(int32_t objectType) const;
    CXObjectCapabilities* GetDeviceCapabilities(int32_t objectType) const;

    // The flag of XCARD, XTODO, XEVENT, XNOTE or XMAIL; any other type reads false and is not
    // stored.
    bool IsFullSync(int32_t objectType) const;
    void SetFullSync(int32_t objectType, bool fullSync);

    // Loads the device settings for the DID. False (with an error line) for an empty DID or a
    // failed load.
    bool LoadSettings();

    // The session's anchor for the type; on first request it is created with `nextAnchor` and
    // loaded from the database (a failed read logs "Failed to get sync anchors" and leaves it
    // with what it has). Later requests return it unchanged and ignore `nextAnchor`.
    CSyncAnchor* GetSyncAnchor(int32_t objectType, const Text& nextAnchor);
    // The anchor already held for the type, or null (nothing is loaded).
    CSyncAnchor* FindSyncAnchor(int32_t objectType) const;
    // Sets the PC modification time to store for the type at the end of this sync.
    void UpdateSyncAnchor(int32_t objectType, const Text& time);
    // Writes every anchor the session holds except those of the types in `keepOld`, whose stored
    // anchors stay as they were; a failed write is only logged.
    void UpdateSyncAnchorsInDatabase(const std::vector<int32_t>& keepOld = {});

    // "Negotiated synctype for %s is %s!" per type.
    void LogNegotiatedSyncTypes(const std::vector<int32_t>& types) const;

    // The counter's value as decimal text; the counter then grows by one.
    Text NextTempLuid();

    CSyncSettings& GetSettings() { return m_settings; }
    const CSyncSettings& GetSettings() const { return m_settings; }
    CSyncDatabaseMgr& GetDatabase() { return m_db; }
    // The session's controller device, or null.
    ISyncControllerDevice* GetSyncController() const { return m_syncController.get(); }

private:
    int32_t m_sessionId;
    bool m_fullSync[5] = {true, true, true, true, true};
    std::map<int32_t, std::unique_ptr<CXObjectCapabilities>> m_pimCapabilities;
    std::map<int32_t, std::unique_ptr<CXObjectCapabilities>> m_deviceCapabilities;
    std::map<int32_t, std::unique_ptr<CSyncAnchor>> m_anchors;
    Text m_deviceId;
    Text m_deviceUid;
    Text m_pimName;
    Text m_pimKey;
    int32_t m_tempLuid = FIRST_TEMP_LUID;
    CSyncDatabaseMgr m_db;
    CSyncSettings m_settings;
    std::shared_ptr<ISyncControllerDevice> m_syncController;
};

}  // namespace halyard
