/*
 * Passes every database operation of a handle on to one shared implementation object, with a named
 * cross-process mutex held around the call. Handles only move a counter; the object is created
 * lazily by the first operation and deleted by the handle that brings the counter back to zero. A
 * batch takes the same mutex in its constructor and keeps it until its destructor, so operations
 * made in between take it again on top of that hold and run inside the batch's transaction.
 */
#include "db/SyncDatabaseMgr.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "db/SyncDatabaseImpl.h"
#include "infra/Logger.h"
#include "platform/NamedLock.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "database.sync";

std::atomic<int32_t> g_refCount{0};
std::mutex g_implMutex;  // guards creation and deletion of the implementation object
// Null until the first operation and again after the last handle is gone; a later operation then
// builds a fresh object.
std::unique_ptr<CSyncDatabaseImpl> g_impl;

// The function-local static is built once, on first use, so every lock and unlock in this process
// goes to the same object.
NamedLock& DatabaseMutex() {
    static NamedLock lock(kDatabaseMutexName);
    return lock;
}

// Takes the database mutex, waiting at most the lock timeout. Polling keeps the wait bounded,
// since the lock itself offers no timed wait.
bool AcquireDatabaseMutex() {
    NamedLock& lock = DatabaseMutex();
    if (lock.TryLock()) {
        return true;
    }
    // Reached only under contention. A steady clock keeps the wait independent of changes to the
    // system time; with a timeout of zero the loop is skipped and the try above was the only one.
    const auto deadline = std::chrono::steady_clock::now() + CSyncDatabaseImpl::GetTimeout();
    auto pause = std::chrono::microseconds(100);
    // The deadline is tested before the sleep, so one last try still follows a pause that runs
    // past it.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        if (lock.TryLock()) {
            return true;
        }
        // Doubles the pause from 100 microseconds up to a cap: 100, 200, 400 and so on to 12800,
        // then 20000 instead of 25600. A short wait ends quickly and a long one costs little CPU.
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    return false;
}

// The guard covers creation only, not use of the returned reference. The reference stays valid as
// long as some handle exists, because the last one deletes the object.
CSyncDatabaseImpl& Implementation() {
    std::lock_guard<std::mutex> guard(g_implMutex);
    if (!g_impl) {
        g_impl = std::make_unique<CSyncDatabaseImpl>();
    }
    return *g_impl;
}

// The frame of every handle operation: trace, the database mutex around the call.
template <class Call>
HRESULT Forward(const char* operation, Call call) {
    // Declared before the lock is taken, so the trace object lives through the wait as well as the
    // call and is destroyed after the unlock.
    FunctionTracer trace(kCategory, operation);
    // On a timeout the call never runs: no implementation object is created and the out parameters
    // keep what the caller put in them.
    if (!AcquireDatabaseMutex()) {
        log::Error(kCategory, "%s: Timed out waiting for the database mutex %s.", operation,
                   kDatabaseMutexName);
        return E_FAIL;
    }
    HRESULT hr = E_FAIL;
    // Creating the implementation is inside the try as well, since its constructor may throw. The
    // mutex is released by hand on both paths; left held, it would make other processes time out.
    try {
        hr = call(Implementation());
    } catch (...) {
        DatabaseMutex().Unlock();
        throw;
    }
    DatabaseMutex().Unlock();
    return hr;
}

}  // namespace

CSyncDatabaseMgr::CSyncDatabaseMgr() {
    const int32_t count = ++g_refCount;
    log::Debug(kCategory, "DatabaseMgr ref count: %d when leaving constructor", count);
}

CSyncDatabaseMgr::~CSyncDatabaseMgr() {
    // Decrement and test are one atomic step, so of several handles destroyed at once just one
    // sees zero and deletes the object.
    if (--g_refCount == 0) {
        log::Debug(kCategory, "DatabaseMgr ref count is 0. Deleting singleton.");
        std::lock_guard<std::mutex> guard(g_implMutex);
        g_impl.reset();
    }
}

int32_t CSyncDatabaseMgr::GetRefCount() {
    return g_refCount.load();
}

// Takes the mutex because another thread may be creating or deleting the object. It never creates
// one itself, so the answer can be false while handles exist.
bool CSyncDatabaseMgr::HasImplementation() {
    std::lock_guard<std::mutex> guard(g_implMutex);
    return g_impl != nullptr;
}

void CSyncDatabaseMgr::SetDatabasePathOverride(const std::string& path) {
    CSyncDatabaseImpl::SetPathOverride(path);
}

// Besides the implementation, AcquireDatabaseMutex asks for this value whenever it finds the mutex
// taken.
void CSyncDatabaseMgr::SetLockTimeout(std::chrono::milliseconds timeout) {
    CSyncDatabaseImpl::SetTimeout(timeout);
}

// The handle is not used, as all handles share one object, but at least one must outlive the
// batch: the last to go would delete the connection with the transaction open.
CSyncDatabaseMgr::CBatch::CBatch(CSyncDatabaseMgr& /*database*/) {
    if (!AcquireDatabaseMutex()) {
        log::Error(kCategory, "Batch: Timed out waiting for the database mutex %s.",
                   kDatabaseMutexName);
        return;
    }
    try {
        m_active = Implementation().BeginBatch();
    } catch (...) {
        DatabaseMutex().Unlock();
        throw;
    }
    // Without a transaction the hold taken above is given back at once. For an inner batch this
    // releases only its own hold, and the outer batch keeps the mutex.
    if (!m_active) {
        DatabaseMutex().Unlock();
    }
}

CSyncDatabaseMgr::CBatch::~CBatch() {
    if (m_active) {
        // The commit must finish before the unlock, or another process could enter while the
        // transaction is still open. The result is dropped here: a failed commit undoes operations
        // that had already returned S_OK, and the caller is not told.
        Implementation().EndBatch();
        DatabaseMutex().Unlock();
    }
}

// Capturing by reference is sound here and in the methods below, because Forward runs the lambda
// before it returns.
HRESULT CSyncDatabaseMgr::CreateNewGuid(Text& guid) {
    return Forward("CreateNewGuid", [&](CSyncDatabaseImpl& db) { return db.CreateNewGuid(guid); });
}

HRESULT CSyncDatabaseMgr::GetGuid(const Text& did, int32_t dataType, const Text& luid, Text& guid) {
    return Forward("GetGuid",
                   [&](CSyncDatabaseImpl& db) { return db.GetGuid(did, dataType, luid, guid); });
}

HRESULT CSyncDatabaseMgr::GetMappedLuid(const Text& did, int32_t dataType, const Text& luid,
                                        const Text& mappedDid, Text& mappedLuid) {
    return Forward("GetMappedLuid", [&](CSyncDatabaseImpl& db) {
        return db.GetMappedLuid(did, dataType, luid, mappedDid, mappedLuid);
    });
}

HRESULT CSyncDatabaseMgr::MapLuid(const Text& did, const std::vector<int32_t>& dataTypes,
                                  const Text& oldLuid, const Text& newLuid, int32_t& smlStatus) {
    return Forward("MapLuid", [&](CSyncDatabaseImpl& db) {
        return db.MapLuid(did, dataTypes, oldLuid, newLuid, smlStatus);
    });
}

HRESULT CSyncDatabaseMgr::UpdateLuidStatus(const Text& did, const Text& luid, int32_t dataType,
                                           int32_t status) {
    return Forward("UpdateLuidStatus", [&](CSyncDatabaseImpl& db) {
        return db.UpdateLuidStatus(did, luid, dataType, status);
    });
}

HRESULT CSyncDatabaseMgr::GetLuidStatus(const Text& did, const Text& luid, int32_t dataType,
                                        int32_t& status) {
    return Forward("GetLuidStatus", [&](CSyncDatabaseImpl& db) {
        return db.GetLuidStatus(did, luid, dataType, status);
    });
}

// Selects by exclusion, where GetLuidsOfStatus selects by match: for rows of status 2, 3 and 200,
// excluding {2} yields the last two, while asking for status 2 yields the first.
HRESULT CSyncDatabaseMgr::GetLuidWithStatus(const Text& did, int32_t dataType,
                                            const std::vector<int32_t>& excludedStatus,
                                            std::vector<Text>& luids) {
    return Forward("GetLuidWithStatus", [&](CSyncDatabaseImpl& db) {
        return db.GetLuidWithStatus(did, dataType, excludedStatus, luids);
    });
}

HRESULT CSyncDatabaseMgr::GetLuidsOfStatus(const Text& did, int32_t dataType, int32_t status,
                                           std::vector<Text>& luids) {
    return Forward("GetLuidsOfStatus", [&](CSyncDatabaseImpl& db) {
        return db.GetLuidsOfStatus(did, dataType, status, luids);
    });
}

HRESULT CSyncDatabaseMgr::GetLuidOutsideWindow(const Text& did, int32_t dataType,
                                               const Text& windowStart, const Text& windowEnd,
                                               std::vector<Text>& luids) {
    return Forward("GetLuidOutsideWindow", [&](CSyncDatabaseImpl& db) {
        return db.GetLuidOutsideWindow(did, dataType, windowStart, windowEnd, luids);
    });
}

// The dates, GUID, LUID and data are five neighbouring Text arguments, so a swapped pair would
// still compile.
HRESULT CSyncDatabaseMgr::UpdatePimData(const Text& did, int32_t dataType, int32_t status,
                                        const Text& startDate, const Text& endDate,
                                        const Text& guid, const Text& luid, const Text& data) {
    return Forward("UpdatePimData", [&](CSyncDatabaseImpl& db) {
        return db.UpdatePimData(did, dataType, status, startDate, endDate, guid, luid, data);
    });
}

HRESULT CSyncDatabaseMgr::RemoveAllMappings(const Text& did, int32_t dataType) {
    return Forward("RemoveAllMappings",
                   [&](CSyncDatabaseImpl& db) { return db.RemoveAllMappings(did, dataType); });
}

HRESULT CSyncDatabaseMgr::RemoveAllMappingsForGuid(const Text& guid) {
    return Forward("RemoveAllMappingsForGuid",
                   [&](CSyncDatabaseImpl& db) { return db.RemoveAllMappingsForGuid(guid); });
}

HRESULT CSyncDatabaseMgr::AdoptPimRows(const Text& pimName, const Text& pimKey, const Text& did,
                                       int32_t dataType, int32_t* adopted) {
    return Forward("AdoptPimRows", [&](CSyncDatabaseImpl& db) {
        return db.AdoptPimRows(pimName, pimKey, did, dataType, adopted);
    });
}

HRESULT CSyncDatabaseMgr::GetSyncAnchors(const Text& did, CSyncAnchorMap& anchors) {
    return Forward("GetSyncAnchors",
                   [&](CSyncDatabaseImpl& db) { return db.GetSyncAnchors(did, anchors); });
}

// A new type needs GetSyncAnchors first, which adds the row; without it the anchors given here are
// not stored.
HRESULT CSyncDatabaseMgr::SetSyncAnchors(const Text& did, const CSyncAnchorMap& anchors) {
    return Forward("SetSyncAnchors",
                   [&](CSyncDatabaseImpl& db) { return db.SetSyncAnchors(did, anchors); });
}

// The HRESULT tells only whether the lookup worked; test it before relying on `exists`.
HRESULT CSyncDatabaseMgr::DeviceIdExists(const Text& did, bool& exists) {
    return Forward("DeviceIdExists",
                   [&](CSyncDatabaseImpl& db) { return db.DeviceIdExists(did, exists); });
}

HRESULT CSyncDatabaseMgr::UpdateDeviceInfo(const Text& did, const Text& deviceName,
                                           const Text& nonce, const Text& user,
                                           const Text& password) {
    return Forward("UpdateDeviceInfo", [&](CSyncDatabaseImpl& db) {
        return db.UpdateDeviceInfo(did, deviceName, nonce, user, password);
    });
}

// The nonce comes last here but before the user in UpdateDeviceInfo; all are Text, so the compiler
// would not catch a mix-up.
HRESULT CSyncDatabaseMgr::GetDeviceInfo(const Text& did, Text& deviceName, Text& user,
                                        Text& password, Text& nonce) {
    return Forward("GetDeviceInfo", [&](CSyncDatabaseImpl& db) {
        return db.GetDeviceInfo(did, deviceName, user, password, nonce);
    });
}

HRESULT CSyncDatabaseMgr::GetPimSettings(const Text& did, CSettingsMap& settings) {
    return Forward("GetPimSettings",
                   [&](CSyncDatabaseImpl& db) { return db.GetPimSettings(did, settings); });
}

HRESULT CSyncDatabaseMgr::SetPimSettings(const Text& did, const CSettingsMap& settings) {
    return Forward("SetPimSettings",
                   [&](CSyncDatabaseImpl& db) { return db.SetPimSettings(did, settings); });
}

HRESULT CSyncDatabaseMgr::GetSyncSettings(const Text& did, CSettingsMap& settings) {
    return Forward("GetSyncSettings",
                   [&](CSyncDatabaseImpl& db) { return db.GetSyncSettings(did, settings); });
}

HRESULT CSyncDatabaseMgr::SetSyncSettings(const Text& did, const CSettingsMap& settings) {
    return Forward("SetSyncSettings",
                   [&](CSyncDatabaseImpl& db) { return db.SetSyncSettings(did, settings); });
}

}  // namespace halyard
