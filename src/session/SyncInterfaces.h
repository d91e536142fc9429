// The client-facing interfaces of the engine: ISyncEngine (called by both clients),
// ISyncDevice2 (the sink a client advises, called by the engine) and IDeviceConfig.
//
// The in-process objects, the D-Bus binding in service/ and the client library in client/ all
// implement these same interfaces, so a client works in process and out of process unchanged.
// Out parameters that are "in/out" keep the caller's value when the callee does not write them.
// Blobs are owned by whoever holds the vector: a sink's returned blob is the engine's.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/HResult.h"
#include "platform/Text.h"

namespace halyard {

// One of the engine's item calls to a sink as a batch carries it (ISyncDevice2::ItemBatch).
struct SinkItemCall {
    enum Kind : int32_t {
        ADD = 1,     // Add(objectType, blob)
        UPDATE = 2,  // Update(objectType, blob)
        REMOVE = 3,  // Get(luid, objectType), then Remove(objectType, luid)
        GET = 4,     // Get(luid, objectType) alone
    };
    int32_t kind = ADD;
    int32_t objectType = 0;
    Blob blob;  // ADD, UPDATE
    Text luid;  // REMOVE, GET
};

// A sink's answer to one SinkItemCall.
struct SinkItemReply {
    HRESULT hr = S_OK;   // of the Add, Update or Remove; S_OK for a GET
    int32_t status = 0;  // the status that call left (a GET leaves the one sent in)
    // REMOVE, GET: the result and the blob of the Get (the blob only with a successful
    // result).
    HRESULT getHr = S_OK;
    Blob current;
};

// The sink interface, with its twelve methods in their fixed order, and the batch form of the
// item calls.
class ISyncDevice2 {
public:
    virtual ~ISyncDevice2() = default;

    virtual HRESULT GetDeviceName(int32_t sessionId, Text* deviceName, int32_t objectType,
                                  int32_t* status) = 0;
    virtual HRESULT Add(int32_t sessionId, int32_t objectType, const Blob& blob,
                        int32_t* status) = 0;
    virtual HRESULT Update(int32_t sessionId, int32_t objectType, const Blob& blob,
                           int32_t* status) = 0;
    virtual HRESULT Remove(int32_t sessionId, int32_t objectType, const Text& luid,
                           int32_t* status) = 0;
    virtual HRESULT SyncReq(int32_t sessionId, int32_t* status, int32_t objectType,
                            const Text& syncType, const Text& credentials,
                            const Text& pimProgId) = 0;
    virtual HRESULT GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                            const Text& stopTime, const Text& filter,
                            const std::vector<Text>& luids, int32_t* status) = 0;
    virtual HRESULT SyncDone(int32_t sessionId, int32_t status) = 0;
    virtual HRESULT Get(int32_t sessionId, const Text& luid, int32_t objectType, Blob* blob,
                        int32_t* status) = 0;
    virtual HRESULT RemoveAll(int32_t sessionId, int32_t objectType, int32_t* status) = 0;
    virtual HRESULT GetCapabilities(int32_t sessionId, int32_t objectType, Blob* blob,
                                    int32_t* status) = 0;
    virtual HRESULT AddDeviceId(int32_t sessionId, const Text& deviceId, int32_t* status) = 0;
    virtual HRESULT NotifyChanges(int32_t sessionId, int32_t objectType, int32_t changeKind,
                                  int32_t count) = 0;

    // The item calls `calls` of one session in one call, for a sink that said at its advise
    // that it takes them (ADVISE_ITEM_BATCHES). Each call is handled in order exactly as its
    // per-item method(s): `status` is the status sent in to the first one, and every later one
    // gets the status the one before it left (as with one status variable passed from call to
    // call); the Get of a REMOVE or a GET gets 200 in. The sink stops after the first call whose
    // HRESULT (of its Add, Update or Remove; not of the Get) is not S_OK: `replies` receives one
    // entry per handled call, in order. Returns S_OK; a negative HRESULT when the batch could not
    // be handled at all (`replies` then holds the calls handled before the failure). The
    // engine takes the replies one by one after the batch returned, each where its per-item
    // call would have been made: a sink that calls the engine back from inside the batch finds
    // none of the batch's items recorded yet. The default makes the per-item calls; a sink may
    // do the same work in a faster way.
    virtual HRESULT ItemBatch(int32_t sessionId, const std::vector<SinkItemCall>& calls,
                              int32_t status, std::vector<SinkItemReply>& replies) {
        replies.clear();
        for (const SinkItemCall& call : calls) {
            SinkItemReply reply;
            reply.status = status;
            switch (call.kind) {
                case SinkItemCall::ADD:
                    reply.hr = Add(sessionId, call.objectType, call.blob, &reply.status);
                    break;
                case SinkItemCall::UPDATE:
                    reply.hr = Update(sessionId, call.objectType, call.blob, &reply.status);
                    break;
                case SinkItemCall::REMOVE:
                case SinkItemCall::GET: {
                    int32_t getStatus = 200;
                    reply.getHr =
                        Get(sessionId, call.luid, call.objectType, &reply.current, &getStatus);
                    if (FAILED(reply.getHr)) {
                        reply.current.clear();
                    }
                    if (call.kind == SinkItemCall::REMOVE) {
                        reply.hr = Remove(sessionId, call.objectType, call.luid, &reply.status);
                    }
                    break;
                }
                default:
                    reply.hr = E_INVALIDARG;
                    break;
            }
            status = reply.status;
            replies.push_back(std::move(reply));
            if (replies.back().hr != S_OK) {
                break;
            }
        }
        return S_OK;
    }
};

// The options of ISyncEngine::Advise2, bits of one number.
enum AdviseOption : uint32_t {
    // The sink takes the engine's item calls of the send phase in batches (ItemBatch).
    ADVISE_ITEM_BATCHES = 1,
};

// The engine's front interface, methods in dispatch-id order, then the connection point.
class ISyncEngine {
public:
    virtual ~ISyncEngine() = default;

    virtual HRESULT Add(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) = 0;
    virtual HRESULT Update(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) = 0;
    virtual HRESULT Remove(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) = 0;
    virtual HRESULT SyncReq(int32_t* dSessionId, const Text& bstrDID, const Text& bstrLastAnchor,
                            const Text& bstrNextAnchor, int32_t dObjectType, Text* bstrSyncType,
                            const Text& bstrCred, int32_t* smlStatus) = 0;
    virtual HRESULT AbortSync(int32_t dSessionId, int32_t smlStatus) = 0;
    virtual HRESULT DoSync(int32_t dSessionId, int32_t dObjectType, int32_t* smlStatus) = 0;
    virtual HRESULT MapLUID(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                            const Text& bstrLUIDOld, const Text& bstrLUIDNew,
                            int32_t* smlStatus) = 0;
    virtual HRESULT SyncDone(int32_t dSessionId, int32_t* smlStatus) = 0;
    virtual HRESULT FailedItem(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) = 0;

    // Batch forms of Add, Update, Remove, FailedItem and MapLUID: one call carries many items.
    // The items are handled in their order, each exactly as its own per-item call would be (the
    // same decisions, statuses, mapping rows and log lines); a failing item does not stop the
    // ones after it. `smlStatus` holds the status sent in for each item and receives its status
    // out; `results` receives each item's HRESULT. The call itself returns S_OK, or E_INVALIDARG
    // (nothing handled, `results` empty) when the lists differ in length. The defaults make the
    // per-item calls; an out-of-process engine sends the batch in as few messages as the bus's
    // size limit allows.
    virtual HRESULT AddBatch(int32_t dSessionId, const std::vector<Blob>& items,
                             std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) {
        return EachItem(&ISyncEngine::Add, dSessionId, items, smlStatus, results);
    }
    virtual HRESULT UpdateBatch(int32_t dSessionId, const std::vector<Blob>& items,
                                std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) {
        return EachItem(&ISyncEngine::Update, dSessionId, items, smlStatus, results);
    }
    virtual HRESULT RemoveBatch(int32_t dSessionId, const std::vector<Blob>& items,
                                std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) {
        return EachItem(&ISyncEngine::Remove, dSessionId, items, smlStatus, results);
    }
    virtual HRESULT FailedItemBatch(int32_t dSessionId, const std::vector<Blob>& items,
                                    std::vector<int32_t>& smlStatus,
                                    std::vector<HRESULT>& results) {
        return EachItem(&ISyncEngine::FailedItem, dSessionId, items, smlStatus, results);
    }
    // The pairs (oldLuids[i], newLuids[i]) of one DID and object type.
    virtual HRESULT MapLUIDBatch(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                                 const std::vector<Text>& oldLuids,
                                 const std::vector<Text>& newLuids, std::vector<int32_t>& smlStatus,
                                 std::vector<HRESULT>& results) {
        results.clear();
        if (oldLuids.size() != newLuids.size() || oldLuids.size() != smlStatus.size()) {
            return E_INVALIDARG;
        }
        for (size_t i = 0; i < oldLuids.size(); ++i) {
            results.push_back(
                MapLUID(dSessionId, bstrDID, nObjectType, oldLuids[i], newLuids[i], &smlStatus[i]));
        }
        return S_OK;
    }

    // Connection point for ISyncDevice2: sinks are called in advise order. Cookies start at 1.
    virtual HRESULT Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie) = 0;
    // Advise with options (AdviseOption bits): E_INVALIDARG, nothing advised, for a bit that
    // is not an option. An engine that cannot use an option advises the sink without it (the
    // default), so the sink keeps getting the per-item calls.
    virtual HRESULT Advise2(std::shared_ptr<ISyncDevice2> sink, uint32_t options,
                            uint32_t* cookie) {
        if ((options & ~static_cast<uint32_t>(ADVISE_ITEM_BATCHES)) != 0) {
            return E_INVALIDARG;
        }
        return Advise(std::move(sink), cookie);
    }
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
    // Told by the host when the client that owns this object is gone (its connection closed),
    // before the object is released: the sessions that client takes part in end at once. Not a
    // method of the interface on the bus; the default does nothing.
    virtual void OnClientGone() {}

    // Why the last call of this object's client failed, in words that tell the user what to do
    // ("device phone-99 has no account: halyardctl device add phone-99"); empty when the last
    // call succeeded or failed without such a reason. S_OK. An object that keeps no reasons
    // answers with an empty text.
    virtual HRESULT GetErrorInfo(Text* description) {
        if (!description) {
            return E_POINTER;
        }
        description->clear();
        return S_OK;
    }

private:
    HRESULT EachItem(HRESULT (ISyncEngine::*method)(int32_t, const Blob&, int32_t*),
                     int32_t dSessionId, const std::vector<Blob>& items,
                     std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) {
        results.clear();
        if (items.size() != smlStatus.size()) {
            return E_INVALIDARG;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            results.push_back((this->*method)(dSessionId, items[i], &smlStatus[i]));
        }
        return S_OK;
    }
};

// The stored account data of a device.
class IDeviceConfig {
public:
    virtual ~IDeviceConfig() = default;
    // On failure the out texts are left as they were.
    virtual HRESULT GetDeviceInfo(int32_t nSessionId, const Text& bstrDID, Text* bstrDeviceName,
                                  Text* bstrUser, Text* bstrPassword, Text* bstrNounce) = 0;
};

}  // namespace halyard

namespace halyard {

// The optional sync controller, an outside component: per device it gives the capability id and
// takes one summary line per sent or failed item.
class ISyncControllerDevice {
public:
    virtual ~ISyncControllerDevice() = default;
    // The device's id in the capability manager; an empty text when the controller has none.
    virtual HRESULT GetCapabilityId(Text* capabilityId) = 0;
    virtual HRESULT AddDataLine(const Text& line) = 0;
    virtual HRESULT AddErrorLine(const Text& line) = 0;
};

// Finds the controller's device object for a DID. Returns nullptr when no controller is installed
// or it knows no such device.
class ISyncControllerLocator {
public:
    virtual ~ISyncControllerLocator() = default;
    virtual std::shared_ptr<ISyncControllerDevice> GetDevice(const Text& did) = 0;
};

// The process's controller locator; none by default. The D-Bus service installs one that looks
// the controller up on the bus; tests install their own.
void SetSyncControllerLocator(std::shared_ptr<ISyncControllerLocator> locator);
std::shared_ptr<ISyncControllerLocator> GetSyncControllerLocator();

// Creates one in-process SyncEngine object (attached to the session registry, PIM role).
// Releasing the last reference detaches it.
std::shared_ptr<ISyncEngine> CreateSyncEngineObject();

}  // namespace halyard
