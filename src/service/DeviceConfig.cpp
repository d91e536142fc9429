/*
 * Answers a device-info request from the database row of the DID, reading into local texts first
 * and filling the caller's only once nothing can fail any more.
 */
#include "service/DeviceConfig.h"

#include "infra/Logger.h"

namespace halyard {

CDeviceConfig::CDeviceConfig() = default;
CDeviceConfig::~CDeviceConfig() = default;

HRESULT CDeviceConfig::GetDeviceInfo(int32_t /*nSessionId*/, const Text& bstrDID,
                                     Text* bstrDeviceName, Text* bstrUser, Text* bstrPassword,
                                     Text* bstrNounce) {
    Text storedName, user, password, nonce;
    if (FAILED(m_database.GetDeviceInfo(bstrDID, storedName, user, password, nonce))) {
        log::Error("syncengine.deviceconfig",
                   "GetDeviceInfo: Failed to load device info from database");
        return E_FAIL;
    }
    // Checked after the read, so a failed read gives E_FAIL even with null pointers. One null
    // pointer leaves all four outputs unwritten.
    if (bstrDeviceName == nullptr || bstrUser == nullptr || bstrPassword == nullptr ||
        bstrNounce == nullptr) {
        return E_POINTER;
    }
    *bstrDeviceName = bstrDID;
    *bstrUser = user;
    *bstrPassword = password;
    *bstrNounce = nonce;
    return S_OK;
}

}  // namespace halyard
