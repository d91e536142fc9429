// libhalyard-client: the engine service seen from a client process. It resolves a ProgID or CLSID
// through the registry stand-in, starts the service by D-Bus activation, creates SyncEngine and
// DeviceConfig objects in it and hands them back as the same C++ interfaces the engine uses in
// process (ISyncEngine, IDeviceConfig). Sinks advised on a SyncEngine object are exported on the
// client's own connection and called by the engine as ISyncDevice2.
//
// Threading: a client lives on one thread, whose thread-default main context is the one current
// when Connect was called. Two forms of every engine call:
//   - blocking (the ISyncEngine / IDeviceConfig methods): the call returns when the reply is
//     there; meanwhile the context keeps dispatching, so the engine's calls to this client's
//     sinks (and anything else of the application on that context) are served;
//   - event-loop friendly (the ...Async methods): the call is sent at once and the callback runs
//     on the context when the reply arrives; the application runs its own loop.
// A failed call (the service gone, the object released, access refused) returns the HRESULT of
// bus::HResultFromDBusError and leaves every out value as the caller had it. A blob longer than
// the bus carries (bus::kMaxBlobSize) is not sent: that call fails with E_INVALIDARG.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "service/GLibPtr.h"
#include "service/HalyardBus.h"
#include "session/SyncInterfaces.h"

namespace halyard::client {

// The connection and the service process it talks to, shared by a client and its objects.
struct ClientLink;

using HResultCallback = std::function<void(HRESULT hr)>;
using StatusCallback = std::function<void(HRESULT hr, int32_t smlStatus)>;

struct SyncReqResult {
    HRESULT hr = S_OK;
    int32_t dSessionId = 0;
    Text bstrSyncType;
    int32_t smlStatus = 0;
};

struct DeviceInfoResult {
    HRESULT hr = S_OK;
    Text bstrDeviceName, bstrUser, bstrPassword, bstrNounce;  // empty on failure
};

// A SyncEngine object in the service. Releasing the last reference releases the object there
// (and withdraws the sinks it exported).
class CRemoteSyncEngine final : public ISyncEngine {
public:
    // The object `path` of the service process `service` (a unique bus name).
    CRemoteSyncEngine(std::shared_ptr<ClientLink> link, std::string service, std::string path);
    ~CRemoteSyncEngine() override;
    CRemoteSyncEngine(const CRemoteSyncEngine&) = delete;
    CRemoteSyncEngine& operator=(const CRemoteSyncEngine&) = delete;

    const std::string& Path() const { return m_path; }

    HRESULT Add(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) override;
    HRESULT Update(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) override;
    HRESULT Remove(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) override;
    HRESULT SyncReq(int32_t* dSessionId, const Text& bstrDID, const Text& bstrLastAnchor,
                    const Text& bstrNextAnchor, int32_t dObjectType, Text* bstrSyncType,
                    const Text& bstrCred, int32_t* smlStatus) override;
    HRESULT AbortSync(int32_t dSessionId, int32_t smlStatus) override;
    HRESULT DoSync(int32_t dSessionId, int32_t dObjectType, int32_t* smlStatus) override;
    HRESULT MapLUID(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                    const Text& bstrLUIDOld, const Text& bstrLUIDNew, int32_t* smlStatus) override;
    HRESULT SyncDone(int32_t dSessionId, int32_t* smlStatus) override;
    HRESULT FailedItem(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) override;
    // The batch methods, split into calls of at most kMaxBatchBytes of items each (an item the
    // bus cannot carry at all gets E_INVALIDARG and is not sent, as with the per-item call). A
    // call that fails on the bus gives its HRESULT to the items of that call and of the calls
    // not made, and is returned. A megabyte carries about a thousand contacts a call, while the
    // copies of a message on both ends stay a small part of either process's memory.
    static constexpr size_t kMaxBatchBytes = size_t{1} << 20;
    HRESULT AddBatch(int32_t dSessionId, const std::vector<Blob>& items,
                     std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) override;
    HRESULT UpdateBatch(int32_t dSessionId, const std::vector<Blob>& items,
                        std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) override;
    HRESULT RemoveBatch(int32_t dSessionId, const std::vector<Blob>& items,
                        std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) override;
    HRESULT FailedItemBatch(int32_t dSessionId, const std::vector<Blob>& items,
                            std::vector<int32_t>& smlStatus,
                            std::vector<HRESULT>& results) override;
    HRESULT MapLUIDBatch(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                         const std::vector<Text>& oldLuids, const std::vector<Text>& newLuids,
                         std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) override;
    // Exports `sink` on the client's connection (answering only the service's calls) and
    // advises it on the object. The cookie is the engine's.
    HRESULT Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie) override;
    // As Advise, with the engine's Advise2 and the options (AdviseOption bits).
    HRESULT Advise2(std::shared_ptr<ISyncDevice2> sink, uint32_t options,
                    uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;
    HRESULT GetErrorInfo(Text* description) override;
    // The object path at which the sink of `cookie` is exported; empty for an unknown cookie.
    std::string SinkPath(uint32_t cookie) const;

    // Event-loop forms; `smlStatus` is the status sent in.
    void AddAsync(int32_t dSessionId, const Blob& pBuf, int32_t smlStatus, StatusCallback done);
    void UpdateAsync(int32_t dSessionId, const Blob& pBuf, int32_t smlStatus, StatusCallback done);
    void RemoveAsync(int32_t dSessionId, const Blob& pBuf, int32_t smlStatus, StatusCallback done);
    void FailedItemAsync(int32_t dSessionId, const Blob& pBuf, int32_t smlStatus,
                         StatusCallback done);
    void SyncReqAsync(int32_t dSessionId, const Text& bstrDID, const Text& bstrLastAnchor,
                      const Text& bstrNextAnchor, int32_t dObjectType, const Text& bstrSyncType,
                      const Text& bstrCred, int32_t smlStatus,
                      std::function<void(const SyncReqResult&)> done);
    void AbortSyncAsync(int32_t dSessionId, int32_t smlStatus, HResultCallback done);
    void DoSyncAsync(int32_t dSessionId, int32_t dObjectType, int32_t smlStatus,
                     StatusCallback done);
    void MapLUIDAsync(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                      const Text& bstrLUIDOld, const Text& bstrLUIDNew, int32_t smlStatus,
                      StatusCallback done);
    void SyncDoneAsync(int32_t dSessionId, int32_t smlStatus, StatusCallback done);

private:
    HRESULT BlobCall(const char* method, int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus);
    HRESULT BatchCall(const char* method, int32_t dSessionId, const std::vector<Blob>& items,
                      std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results);
    // Sends one part of a batch: `params` (floating) for the items [begin, end).
    HRESULT SendBatchPart(const char* method, GVariant* params, size_t begin, size_t end,
                          std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results);
    void StatusCallAsync(const char* method, GVariant* params, StatusCallback done);
    // Advise (withOptions false) or Advise2.
    HRESULT AdviseSink(std::shared_ptr<ISyncDevice2> sink, bool withOptions, uint32_t options,
                       uint32_t* cookie);

    std::shared_ptr<ClientLink> m_link;
    std::string m_service;
    std::string m_path;
    struct ExportedSink {
        guint registration = 0;
        std::string path;
        // What the registration's calls reach. Owned here and freed after the registration is
        // gone, not by GDBus: GDBus would free it from an idle callback of the registering
        // thread's main context, which may never run again.
        std::shared_ptr<void> exported;
    };
    std::map<uint32_t, ExportedSink> m_sinks;  // by cookie
};

// A DeviceConfig object in the service.
class CRemoteDeviceConfig final : public IDeviceConfig {
public:
    CRemoteDeviceConfig(std::shared_ptr<ClientLink> link, std::string service, std::string path);
    ~CRemoteDeviceConfig() override;
    CRemoteDeviceConfig(const CRemoteDeviceConfig&) = delete;
    CRemoteDeviceConfig& operator=(const CRemoteDeviceConfig&) = delete;

    const std::string& Path() const { return m_path; }

    HRESULT GetDeviceInfo(int32_t nSessionId, const Text& bstrDID, Text* bstrDeviceName,
                          Text* bstrUser, Text* bstrPassword, Text* bstrNounce) override;
    void GetDeviceInfoAsync(int32_t nSessionId, const Text& bstrDID,
                            std::function<void(const DeviceInfoResult&)> done);

private:
    std::shared_ptr<ClientLink> m_link;
    std::string m_service;
    std::string m_path;
};

class CHalyardClient {
public:
    // Opens a connection of its own to the session bus, or to the bus at `busAddress`.
    // S_OK and *client set, or the failure's HRESULT.
    static HRESULT Connect(const std::string& busAddress, std::unique_ptr<CHalyardClient>* client);
    ~CHalyardClient();
    CHalyardClient(const CHalyardClient&) = delete;
    CHalyardClient& operator=(const CHalyardClient&) = delete;

    // The engine class that a ProgID ("Halyard.SyncEngine.NRVN", versioned or not) or a CLSID
    // ("{C9C3B091-...}", braces optional) names in the registry stand-in's HKEY_CLASSES_ROOT.
    // REGDB_E_CLASSNOTREG when it is not registered there or names no class of this engine.
    static HRESULT ResolveClass(const std::string& progIdOrClsid, const bus::ClassIdentity** cls);

    // Resolves the class, starts the service by D-Bus activation when it is not running, and
    // creates one object. REGDB_E_CLASSNOTREG for an unregistered class or service,
    // CO_E_SERVER_EXEC_FAILURE when the service cannot be started, E_NOINTERFACE when the class
    // is the other one.
    HRESULT CreateSyncEngine(std::shared_ptr<CRemoteSyncEngine>* engine,
                             const std::string& progIdOrClsid = bus::kSyncEngineClass.progId);
    HRESULT CreateDeviceConfig(std::shared_ptr<CRemoteDeviceConfig>* config,
                               const std::string& progIdOrClsid = bus::kDeviceConfigClass.progId);
    // IClassFactory::LockServer on the running service (started when needed).
    HRESULT LockServer(bool lock);

    // The client's connection (for tests and applications that export more objects).
    GDBusConnection* Connection() const;

private:
    explicit CHalyardClient(std::shared_ptr<ClientLink> link);
    // Starts the service when needed; *service = its unique name.
    HRESULT EnsureService(std::string* service);
    HRESULT CreateObject(const bus::ClassIdentity& cls, std::string* service, std::string* path);

    std::shared_ptr<ClientLink> m_link;
};

}  // namespace halyard::client
