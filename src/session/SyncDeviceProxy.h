// CSyncDeviceProxy: the connection point of one SyncEngine object. It holds the sinks that the
// object's client advised (in advise order) and offers one call-out per sink method: each calls
// that method on every advised sink in order, logs each failing sink without stopping, and hands
// back the last sink's result (S_OK when no sink is advised). With several sinks the last one's
// HRESULT and status win; for Get and GetCapabilities only the last sink's blob is used.
//
// Call-outs are synchronous; a sink may call back into the engine during one, also to advise or
// unadvise on this same connection point. A slot whose sink was unadvised while a call-out runs
// stays empty until the call-out has returned ("Invalid ISyncDevice2" is logged for it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/HResult.h"
#include "platform/Text.h"
#include "session/SyncInterfaces.h"

namespace halyard {

class CXObject;
class CXObjectCapabilities;

class CSyncDeviceProxy {
public:
    CSyncDeviceProxy() = default;
    CSyncDeviceProxy(const CSyncDeviceProxy&) = delete;
    CSyncDeviceProxy& operator=(const CSyncDeviceProxy&) = delete;

    // Connection point. Advise appends the sink and gives its cookie (from 1, never reused);
    // E_POINTER for a null sink or cookie. Unadvise of an unknown cookie: E_INVALIDARG
    // (CONNECT_E_NOCONNECTION on the original platform).
    HRESULT Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie);
    HRESULT Unadvise(uint32_t cookie);
    // The advised sinks, in advise order.
    std::vector<std::shared_ptr<ISyncDevice2>> EnumConnections() const;
    int32_t GetConnectionCount() const;
    // When this connection point got its first sink, as a process-wide order number (a later
    // first advise has a larger one); 0 while no sink was ever advised.
    uint64_t GetAdviseOrder() const { return m_adviseOrder; }

    HRESULT Fire_GetDeviceName(int32_t sessionId, Text* deviceName, int32_t objectType,
                               int32_t* status);
    // Serialise the item and pass its object type; E_FAIL without any call when the item
    // cannot be serialised. REQUIRES: item present.
    HRESULT Fire_Add(int32_t sessionId, const CXObject& item, int32_t* status);
    HRESULT Fire_Update(int32_t sessionId, const CXObject& item, int32_t* status);
    HRESULT Fire_Remove(int32_t sessionId, int32_t objectType, const Text& luid, int32_t* status);
    HRESULT Fire_SyncReq(int32_t sessionId, int32_t* status, int32_t objectType,
                         const Text& syncType, const Text& credentials, const Text& pimProgId);
    HRESULT Fire_GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                         const Text& stopTime, const Text& filter, const std::vector<Text>& luids,
                         int32_t* status);
    HRESULT Fire_SyncDone(int32_t sessionId, int32_t status);
    // The item of the last sink's blob in `item` (left empty on failure). A negative result of
    // the last sink is returned as it is; a blob that cannot be read gives E_FAIL after
    // "Unserializsation failed". With no sink advised the empty blob gives E_FAIL.
    HRESULT Fire_Get(int32_t sessionId, const Text& luid, int32_t objectType,
                     std::unique_ptr<CXObject>* item, int32_t* status);
    // As Fire_Get, for the capability record.
    HRESULT Fire_GetCapabilities(int32_t sessionId, int32_t objectType,
                                 std::unique_ptr<CXObjectCapabilities>* capabilities,
                                 int32_t* status);
    HRESULT Fire_AddDeviceId(int32_t sessionId, const Text& deviceId, int32_t* status);
    HRESULT Fire_NotifyChanges(int32_t sessionId, int32_t objectType, int32_t changeKind,
                               int32_t count);

private:
    struct Connection {
        uint32_t cookie = 0;
        std::shared_ptr<ISyncDevice2> sink;  // null once unadvised during a call-out
    };
    class FireScope;
    // A call that one sink lets run out of its time limit (RPC_E_TIMEOUT) ends the session
    // `sessionId` (CSyncSessionRegistry::OnCallOutTimedOut) once every sink was called.
    template <class Call>
    HRESULT CallSinks(const char* name, const char* invalidText, int32_t sessionId, Call&& call);
    static HRESULT Done(const char* name, HRESULT result);
    HRESULT SendItem(const char* name, bool update, int32_t sessionId, const CXObject& item,
                     int32_t* status);

    std::vector<Connection> m_connections;
    uint32_t m_nextCookie = 1;
    uint64_t m_adviseOrder = 0;
    int32_t m_firing = 0;
};

}  // namespace halyard
