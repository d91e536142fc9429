// DeviceConfig: hands out a device's stored account record (the DEVICEINFO row of its DID).
#pragma once

#include "db/SyncDatabaseMgr.h"
#include "session/SyncInterfaces.h"

namespace halyard {

class CDeviceConfig final : public IDeviceConfig {
public:
    CDeviceConfig();
    ~CDeviceConfig() override;
    CDeviceConfig(const CDeviceConfig&) = delete;
    CDeviceConfig& operator=(const CDeviceConfig&) = delete;

    // S_OK with bstrDeviceName = bstrDID (the stored device name is not handed out) and the
    // stored user name, password and nonce. E_FAIL, every out text unchanged, when the record
    // cannot be read (no row, several rows, database failure). nSessionId is not used.
    HRESULT GetDeviceInfo(int32_t nSessionId, const Text& bstrDID, Text* bstrDeviceName,
                          Text* bstrUser, Text* bstrPassword, Text* bstrNounce) override;

private:
    CSyncDatabaseMgr m_database;  // held for the object's lifetime
};

}  // namespace halyard
