/*
 * Keeps one session's identity, sync types, capabilities and anchors in memory, and goes to the
 * database only for settings and anchors. SetDeviceId has to come first: LoadSettings fails
 * without a device id, and anchor reads and writes pass that id along. GetSyncAnchor creates and
 * reads an anchor, UpdateSyncAnchor changes it, and UpdateSyncAnchorsInDatabase writes it back.
 * The controller locator is shared by the whole process behind a mutex, while the context's own
 * members have no lock.
 */
#include "session/SyncSessionContext.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "infra/Logger.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "syncsession.context";

// Held only while g_locator is copied or replaced, so calls made on the locator run without it.
std::mutex g_locatorMutex;
std::shared_ptr<ISyncControllerLocator> g_locator;

// Maps the five object types to slots 0 to 4 of m_fullSync. A new type needs a case here and a
// larger array; callers must test for -1 before indexing.
int FullSyncIndex(int32_t objectType) {
    switch (objectType) {
        case XCARD:
            return 0;
        case XTODO:
            return 1;
        case XEVENT:
            return 2;
        case XNOTE:
            return 3;
        case XMAIL:
            return 4;
        default:
            return -1;
    }
}
}  // namespace

void SetSyncControllerLocator(std::shared_ptr<ISyncControllerLocator> locator) {
    std::lock_guard<std::mutex> lock(g_locatorMutex);
    g_locator = std::move(locator);
}

// Returns a shared copy, so a caller can finish with its locator even if another thread replaces
// it meanwhile.
std::shared_ptr<ISyncControllerLocator> GetSyncControllerLocator() {
    std::lock_guard<std::mutex> lock(g_locatorMutex);
    return g_locator;
}

CSyncSessionContext::CSyncSessionContext(int32_t sessionId) : m_sessionId(sessionId) {
    FunctionTracer trace(kCategory, "CSyncSessionContext");
}

CSyncSessionContext::~CSyncSessionContext() {
    FunctionTracer trace(kCategory, "~CSyncSessionContext");
    m_syncController.reset();
    m_pimCapabilities.clear();
    m_deviceCapabilities.clear();
    m_anchors.clear();
}

void CSyncSessionContext::SetDeviceId(const Text& did) {
    m_deviceId = did;
    // Dropped before the lookup so that an early return can't leave the previous device's
    // controller attached to the new id.
    m_syncController.reset();
    const std::shared_ptr<ISyncControllerLocator> locator = GetSyncControllerLocator();
    if (!locator) {
        return;
    }
    std::shared_ptr<ISyncControllerDevice> device = locator->GetDevice(did);
    if (!device) {
        return;
    }
    m_syncController = std::move(device);
    Text capabilityId;
    // If this query fails the controller stays set, and only m_deviceUid keeps its earlier value.
    if (SUCCEEDED(m_syncController->GetCapabilityId(&capabilityId))) {
        m_deviceUid = capabilityId;
    }
}

void CSyncSessionContext::SetPimCapabilities(int32_t objectType,
                                             std::unique_ptr<CXObjectCapabilities> caps) {
    // Replacing a record destroys the old one, so pointers that GetPimCapabilities returned for
    // this type become invalid.
    m_pimCapabilities[objectType] = std::move(caps);
}

void CSyncSessionContext::SetDeviceCapabilities(int32_t objectType,
                                                std::unique_ptr<CXObjectCapabilities> caps) {
    m_deviceCapabilities[objectType] = std::move(caps);
}

CXObjectCapabilities* CSyncSessionContext::GetPimCapabilities(int32_t objectType) const {
    const auto it = m_pimCapabilities.find(objectType);
    return it == m_pimCapabilities.end() ? nullptr : it->second.get();
}

CXObjectCapabilities* CSyncSessionContext::GetDeviceCapabilities(int32_t objectType) const {
    const auto it = m_deviceCapabilities.find(objectType);
    return it == m_deviceCapabilities.end() ? nullptr : it->second.get();
}

Text CSyncSessionContext::MakePimKey(const Text& pimName, const Text& did) {
    if (pimName.empty()) {
        return Text();
    }
    // The separator keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise both give
    // "abc".
    return pimName + u'\u001F' + did;
}

bool CSyncSessionContext::IsFullSync(int32_t objectType) const {
    const int index = FullSyncIndex(objectType);
    return index >= 0 && m_fullSync[index];
}

void CSyncSessionContext::SetFullSync(int32_t objectType, bool fullSync) {
    const int index = FullSyncIndex(objectType);
    if (index >= 0) {
        m_fullSync[index] = fullSync;
    }
}

bool CSyncSessionContext::LoadSettings() {
    FunctionTracer trace(kCategory, "LoadSettings");
    if (m_deviceId.empty()) {
        log::Error(kCategory,
                   "Could not load sync settings from database, because deviceid was empty. "
                   "Aborting.");
        return false;
    }
    // Load also succeeds for a device the database doesn't know, so a true result doesn't prove
    // that stored settings exist.
    if (!m_settings.Load(m_deviceId)) {
        log::Error(kCategory, "Could not load sync settings from database. Aborting.");
        return false;
    }
    return true;
}

CSyncAnchor* CSyncSessionContext::GetSyncAnchor(int32_t objectType, const Text& nextAnchor) {
    FunctionTracer trace(kCategory, "GetSyncAnchor");
    if (CSyncAnchor* existing = FindSyncAnchor(objectType)) {
        return existing;
    }
    auto anchor = std::make_unique<CSyncAnchor>();
    anchor->SetNextAnchor(nextAnchor);
    CSyncAnchor* raw = anchor.get();
    // Stored before the read, so after a failed read the next request finds this anchor and
    // doesn't query again. The map below only borrows the pointer.
    m_anchors[objectType] = std::move(anchor);
    CSyncAnchorMap map{{objectType, raw}};
    if (FAILED(m_db.GetSyncAnchors(m_deviceId, map))) {
        log::Error(kCategory, "Failed to get sync anchors");
    }
    return raw;
}

CSyncAnchor* CSyncSessionContext::FindSyncAnchor(int32_t objectType) const {
    const auto it = m_anchors.find(objectType);
    return it == m_anchors.end() ? nullptr : it->second.get();
}

void CSyncSessionContext::UpdateSyncAnchor(int32_t objectType, const Text& time) {
    CSyncAnchor* anchor = FindSyncAnchor(objectType);
    if (!anchor) {
        log::Debug(kCategory, "No sync anchor found for type %s. No update performed.",
                   GetSyncTypeName(objectType));
        return;
    }
    // Changes memory only; UpdateSyncAnchorsInDatabase makes it lasting.
    anchor->SetPcModificationTime(time);
}

void CSyncSessionContext::UpdateSyncAnchorsInDatabase(const std::vector<int32_t>& keepOld) {
    FunctionTracer trace(kCategory, "UpdateSyncAnchorsInDatabase");
    CSyncAnchorMap map;
    for (const auto& [type, anchor] : m_anchors) {
        if (std::find(keepOld.begin(), keepOld.end(), type) == keepOld.end()) {
            map[type] = anchor.get();
        }
    }
    if (map.empty()) {
        return;
    }
    if (FAILED(m_db.SetSyncAnchors(m_deviceId, map))) {
        log::Debug(kCategory, "Failed to update sync anchors");
    }
}

void CSyncSessionContext::LogNegotiatedSyncTypes(const std::vector<int32_t>& types) const {
    for (const int32_t type : types) {
        // A type outside the five is logged as "UNKNOWN XTYPE" with fast sync, because IsFullSync
        // is false for it.
        log::Debug(kCategory, "Negotiated synctype for %s is %s!", GetSyncTypeName(type),
                   IsFullSync(type) ? "full sync." : "fast sync.");
    }
}

Text CSyncSessionContext::NextTempLuid() {
    // The first call gives "60000000", the second "60000001".
    const Text luid = FormatText("%d", m_tempLuid);
    ++m_tempLuid;
    return luid;
}

}  // namespace halyard
