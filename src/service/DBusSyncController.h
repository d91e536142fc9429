// The optional sync controller on the bus: the service Norvane.Tidewell.SyncController, object
// /Norvane/Tidewell/SyncController, interface Tidewell.ISyncController with GetDevice(s) -> (o);
// its device objects implement Tidewell.IControllerDevice. When no such service is on the bus
// (and none can be activated) there is no controller: GetDevice returns nullptr.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "service/GLibPtr.h"
#include "session/SyncInterfaces.h"

namespace halyard {

class CDBusSyncControllerLocator final : public ISyncControllerLocator {
public:
    // Calls are made with CallAndWait on `connection`, with the given time limit in ms.
    CDBusSyncControllerLocator(GDBusConnection* connection, int timeoutMs);
    ~CDBusSyncControllerLocator() override;
    CDBusSyncControllerLocator(const CDBusSyncControllerLocator&) = delete;
    CDBusSyncControllerLocator& operator=(const CDBusSyncControllerLocator&) = delete;

    // The controller's device object for `did`; nullptr when there is no controller or the call
    // fails (a failure other than an absent service is logged as a warning).
    std::shared_ptr<ISyncControllerDevice> GetDevice(const Text& did) override;

private:
    GObjectPtr<GDBusConnection> m_connection;
    int m_timeoutMs;
};

}  // namespace halyard
