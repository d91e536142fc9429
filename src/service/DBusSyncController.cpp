/*
 * Turns a DID into a device object of the sync controller and forwards that object's methods over
 * D-Bus. The locator makes two blocking calls: the bus daemon names the connection that owns the
 * controller's name, then GetDevice on that connection returns an object path. The device built
 * from the two sends its later calls straight there. Lookup failures end as nullptr, failures of
 * device calls as an HRESULT.
 */
#include "service/DBusSyncController.h"

#include <string>
#include <utility>

#include "infra/Logger.h"
#include "service/HalyardBus.h"
#include "service/NestedCall.h"

namespace halyard {

namespace {

constexpr char kCategory[] = "engine.synccontroller";

// One device object of the controller; calls go to the controller's connection as it was when
// the device was looked up, without auto-start.
class CDBusSyncControllerDevice final : public ISyncControllerDevice {
public:
    // Takes its own reference on the connection, so the device stays usable after the locator is
    // destroyed.
    CDBusSyncControllerDevice(GDBusConnection* connection, std::string owner, std::string path,
                              int timeoutMs)
        : m_connection(G_DBUS_CONNECTION(g_object_ref(connection))),
          m_owner(std::move(owner)),
          m_path(std::move(path)),
          m_timeoutMs(timeoutMs) {}

    HRESULT GetCapabilityId(Text* capabilityId) override {
        bus::CallResult result = Call("GetCapabilityId", nullptr, "(s)");
        if (!result.ok()) {
            return bus::HResultFromDBusError(result.error.get());
        }
        const char* id = nullptr;
        // "&s" lends a pointer into the reply, so the text has to be converted while result is
        // still in scope.
        g_variant_get(result.reply.get(), "(&s)", &id);
        *capabilityId = FromUtf8(id);
        return S_OK;
    }
    HRESULT AddDataLine(const Text& line) override { return Line("AddDataLine", line); }
    HRESULT AddErrorLine(const Text& line) override { return Line("AddErrorLine", line); }

private:
    // The "()" reply carries no data, so the HRESULT is derived from the error pointer alone,
    // after a success too.
    HRESULT Line(const char* method, const Text& line) {
        bus::CallResult result = Call(method, g_variant_new("(s)", ToUtf8(line).c_str()), "()");
        return bus::HResultFromDBusError(result.error.get());
    }
    // A null params sends a call without arguments. replyType must be a valid GVariant type
    // string, with the parentheses of the reply tuple.
    bus::CallResult Call(const char* method, GVariant* params, const char* replyType) {
        return bus::CallAndWait(m_connection.get(), m_owner.c_str(), m_path.c_str(),
                                bus::kIControllerDevice, method, params, G_VARIANT_TYPE(replyType),
                                G_DBUS_CALL_FLAGS_NO_AUTO_START, m_timeoutMs);
    }

    GObjectPtr<GDBusConnection> m_connection;
    // Unique connection name, in the style of ":1.42". A restarted controller gets a different
    // one, so calls on this device then fail rather than reach an object of the new process.
    std::string m_owner;
    std::string m_path;
    int m_timeoutMs;
};

// Either error means that nobody owns the addressed name; the locator uses this to tell a normal
// absence from a failure worth logging.
bool IsAbsentService(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

CDBusSyncControllerLocator::CDBusSyncControllerLocator(GDBusConnection* connection, int timeoutMs)
    : m_connection(G_DBUS_CONNECTION(g_object_ref(connection))), m_timeoutMs(timeoutMs) {}

CDBusSyncControllerLocator::~CDBusSyncControllerLocator() = default;

std::shared_ptr<ISyncControllerDevice> CDBusSyncControllerLocator::GetDevice(const Text& did) {
    // Resolve the owner first, so that the device object is addressed on the connection that
    // handed it out. The controller is a running component: it is never started from here.
    bus::CallResult owner = bus::CallAndWait(
        m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", bus::kControllerBusName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, m_timeoutMs);
    if (!owner.ok()) {
        if (!IsAbsentService(owner.error.get())) {
            log::Warning(kCategory, "Looking up the sync controller failed: %s",
                         owner.error->message);
        }
        return nullptr;
    }
    const char* ownerName = nullptr;
    g_variant_get(owner.reply.get(), "(&s)", &ownerName);
    // Copied because ownerName points into the reply; the copy serves both the next call and the
    // device.
    std::string uniqueName = ownerName;
    bus::CallResult device =
        bus::CallAndWait(m_connection.get(), uniqueName.c_str(), bus::kControllerPath,
                         bus::kIController, "GetDevice", g_variant_new("(s)", ToUtf8(did).c_str()),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, m_timeoutMs);
    if (!device.ok()) {
        // The controller can leave the bus between the two calls, which again counts as absence
        // and is not logged.
        if (!IsAbsentService(device.error.get())) {
            log::Warning(kCategory, "GetDevice of the sync controller failed: %s",
                         device.error->message);
        }
        return nullptr;
    }
    const char* path = nullptr;
    g_variant_get(device.reply.get(), "(&o)", &path);
    // A D-Bus object path cannot be empty, so "/" is the reply that stands for no device.
    if (path == nullptr || std::string(path) == "/") {
        return nullptr;  // the controller knows no such device
    }
    return std::make_shared<CDBusSyncControllerDevice>(m_connection.get(), uniqueName, path,
                                                       m_timeoutMs);
}

}  // namespace halyard
