// HALYARDLib.ISyncDevice2 on the wire, both ways: CDBusSyncDevice is a sink that lives on another
// connection, called as ISyncDevice2 (the engine's call-outs); DispatchSyncDeviceCall serves an
// incoming call on a local ISyncDevice2 (a client's sink).
#pragma once

#include <gio/gio.h>

#include <string>

#include "service/GLibPtr.h"
#include "session/SyncInterfaces.h"

namespace halyard::bus {

// A sink object `path` exported by the connection `uniqueName`. Every method is one call made with
// CallAndWait (nested calls are served while it waits), without auto-start and with the given
// timeout. A D-Bus failure (the peer left, the object is gone, a reply of the wrong type) returns
// a negative HRESULT and leaves every out value as it was. On a reply the statuses are the
// sink's (they travel in and out); the name and blob outs are taken only with a successful
// HRESULT, as callers use them only then. A blob longer than the bus carries (kMaxBlobSize) is
// not sent: that call returns E_INVALIDARG.
class CDBusSyncDevice final : public ISyncDevice2 {
public:
    // REQUIRES: `connection` outlives this object or is referenced by it (it is).
    CDBusSyncDevice(GDBusConnection* connection, std::string uniqueName, std::string path,
                    int timeoutMs);
    ~CDBusSyncDevice() override;
    CDBusSyncDevice(const CDBusSyncDevice&) = delete;
    CDBusSyncDevice& operator=(const CDBusSyncDevice&) = delete;

    const std::string& UniqueName() const { return m_uniqueName; }
    const std::string& Path() const { return m_path; }
    // Ends every wait of this sink's calls with a failure and fails later calls at once: for a
    // peer that left the bus.
    void Disconnect();
    // A call that runs out of its time limit makes the sink silent for that call's session:
    // later calls for the same session are sent without waiting for an answer and return
    // RPC_E_TIMEOUT at once, so that telling a silent client that its session ended costs no
    // further wait. Calls for other sessions wait as usual; the owner's next call to the engine
    // ends the silence (ClearSilent).
    bool IsSilent() const { return m_silent; }
    void ClearSilent() { m_silent = false; }

    HRESULT GetDeviceName(int32_t sessionId, Text* deviceName, int32_t objectType,
                          int32_t* status) override;
    HRESULT Add(int32_t sessionId, int32_t objectType, const Blob& blob, int32_t* status) override;
    HRESULT Update(int32_t sessionId, int32_t objectType, const Blob& blob,
                   int32_t* status) override;
    HRESULT Remove(int32_t sessionId, int32_t objectType, const Text& luid,
                   int32_t* status) override;
    HRESULT SyncReq(int32_t sessionId, int32_t* status, int32_t objectType, const Text& syncType,
                    const Text& credentials, const Text& pimProgId) override;
    HRESULT GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                    const Text& stopTime, const Text& filter, const std::vector<Text>& luids,
                    int32_t* status) override;
    HRESULT SyncDone(int32_t sessionId, int32_t status) override;
    HRESULT Get(int32_t sessionId, const Text& luid, int32_t objectType, Blob* blob,
                int32_t* status) override;
    HRESULT RemoveAll(int32_t sessionId, int32_t objectType, int32_t* status) override;
    HRESULT GetCapabilities(int32_t sessionId, int32_t objectType, Blob* blob,
                            int32_t* status) override;
    HRESULT AddDeviceId(int32_t sessionId, const Text& deviceId, int32_t* status) override;
    HRESULT NotifyChanges(int32_t sessionId, int32_t objectType, int32_t changeKind,
                          int32_t count) override;
    // Sent in messages of at most kMaxBatchBytes of blobs and LUIDs each (one call at least);
    // the next message goes only when the one before was answered whole and its last call
    // succeeded, with the status that call left. A call whose blob the bus cannot carry gets
    // E_INVALIDARG and the status as it was, without being sent, and ends the batch. A message
    // that fails on the bus returns its HRESULT, with the replies of the messages before it.
    HRESULT ItemBatch(int32_t sessionId, const std::vector<SinkItemCall>& calls, int32_t status,
                      std::vector<SinkItemReply>& replies) override;

private:
    // Makes the call; returns its reply or sets *hr to the failure's HRESULT.
    GVariantPtr Call(const char* method, GVariant* params, const char* replyType, HRESULT* hr);
    HRESULT StatusCall(const char* method, GVariant* params, int32_t* status);

    GObjectPtr<GDBusConnection> m_connection;
    std::string m_uniqueName;
    std::string m_path;
    int m_timeoutMs;
    GObjectPtr<GCancellable> m_cancellable;
    bool m_silent = false;
    int32_t m_silentSession = 0;
};

// Serves the call `method` with `params` (already checked against the interface's signature by
// GDBus) on `sink`. Returns the reply body, a new floating tuple; nullptr for an unknown method.
// Statuses are passed to the sink with the caller's value and returned as the sink left them. A
// blob answer longer than the bus carries is replaced by an E_INVALIDARG reply without it.
// ItemBatch is served through the sink's ItemBatch, each run of adds and updates at once and
// each remove or Get alone; the reply is kept under the bus's size limit: before one, once the
// blobs answered reach kMaxBatchBytes, the calls not yet handled are left unanswered (the
// engine sends them again), and a Get's blob that would not fit beside the others is answered
// as one the bus cannot carry.
GVariant* DispatchSyncDeviceCall(ISyncDevice2& sink, const char* method, GVariant* params);

}  // namespace halyard::bus
