// The sync controller looked up on the bus, and the time limit of calls to clients.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/Registry.h"
#include "service/DBusSyncController.h"
#include "service/HalyardBus.h"
#include "service/NestedCall.h"
#include "service/ServiceModule.h"
#include "service/SyncDeviceWire.h"
#include "support/PrivateBus.h"
#include "support/TempEnvironment.h"

namespace halyard {
namespace {

using testing::PrivateBus;
using namespace std::chrono_literals;

constexpr char kControllerXml[] = R"(<node>
  <interface name="Tidewell.ISyncController">
    <method name="GetDevice"><arg name="did" type="s" direction="in"/>
      <arg name="device" type="o" direction="out"/></method>
  </interface>
  <interface name="Tidewell.IControllerDevice">
    <method name="GetCapabilityId"><arg name="id" type="s" direction="out"/></method>
    <method name="AddDataLine"><arg name="line" type="s" direction="in"/></method>
    <method name="AddErrorLine"><arg name="line" type="s" direction="in"/></method>
  </interface>
</node>)";

GDBusConnection* Connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// A controller on its own connection: knows one device, records the lines it receives.
struct FakeController {
    std::vector<std::string> received;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* info = nullptr;
    std::vector<guint> registrations;

    static void OnCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<FakeController*>(data);
        std::string m = method;
        if (m == "GetDevice") {
            const char* did = nullptr;
            g_variant_get(params, "(&s)", &did);
            self->received.push_back(std::string("GetDevice ") + did);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(o)", std::string(did) == "IMEI:known"
                                                     ? "/Norvane/Tidewell/SyncController/Device/1"
                                                     : "/"));
        } else if (m == "GetCapabilityId") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "cap-7"));
        } else {
            const char* line = nullptr;
            g_variant_get(params, "(&s)", &line);
            self->received.push_back(m + " " + line + " at " + path);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    explicit FakeController(const std::string& address) {
        connection = Connect(address);
        info = g_dbus_node_info_new_for_xml(kControllerXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {nullptr}};
        registrations.push_back(g_dbus_connection_register_object(connection, bus::kControllerPath,
                                                                  info->interfaces[0], &vtable,
                                                                  this, nullptr, nullptr));
        registrations.push_back(g_dbus_connection_register_object(
            connection, "/Norvane/Tidewell/SyncController/Device/1", info->interfaces[1], &vtable,
            this, nullptr, nullptr));
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", bus::kControllerBusName, 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }
    ~FakeController() {
        for (guint id : registrations) {
            g_dbus_connection_unregister_object(connection, id);
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_dbus_node_info_unref(info);
    }
};

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome());
        m_engineSide = Connect(m_bus->Address());
        ASSERT_NE(m_engineSide, nullptr);
    }
    void TearDown() override {
        g_dbus_connection_close_sync(m_engineSide, nullptr, nullptr);
        g_object_unref(m_engineSide);
        m_bus.reset();
    }
    testing::TempEnvironment m_env;
    std::unique_ptr<PrivateBus> m_bus;
    GDBusConnection* m_engineSide = nullptr;
};

TEST_F(BusTest, NoControllerOnTheBusMeansNoController) {
    CDBusSyncControllerLocator locator(m_engineSide, bus::kNoTimeout);
    EXPECT_EQ(locator.GetDevice(u"IMEI:known"), nullptr);
}

TEST_F(BusTest, ControllerDevicesAreLookedUpAndReceiveTheirLines) {
    FakeController controller(m_bus->Address());
    CDBusSyncControllerLocator locator(m_engineSide, bus::kNoTimeout);
    EXPECT_EQ(locator.GetDevice(u"IMEI:other"), nullptr) << "the controller knows no such device";
    std::shared_ptr<ISyncControllerDevice> device = locator.GetDevice(u"IMEI:known");
    ASSERT_NE(device, nullptr);
    Text id;
    EXPECT_EQ(device->GetCapabilityId(&id), S_OK);
    EXPECT_EQ(id, u"cap-7");
    EXPECT_EQ(device->AddDataLine(u"DATA|a|b|c|d|e|f"), S_OK);
    EXPECT_EQ(device->AddErrorLine(u"SYNCMLERROR|a|b|c|d|e|f"), S_OK);
    EXPECT_EQ(controller.received,
              (std::vector<std::string>{
                  "GetDevice IMEI:other", "GetDevice IMEI:known",
                  "AddDataLine DATA|a|b|c|d|e|f at /Norvane/Tidewell/SyncController/Device/1",
                  "AddErrorLine SYNCMLERROR|a|b|c|d|e|f at "
                  "/Norvane/Tidewell/SyncController/Device/1"}));
}

TEST(CallTimeout, ComesFromTheRegistryAndDefaultsToNone) {
    testing::TempEnvironment env;
    const std::string key =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\"
        "Service]\n";
    struct Case {
        std::string content;
        int expected;
    };
    const Case cases[] = {
        {"", bus::kNoTimeout},
        {key + "\"CallTimeout\"=dword:00000000\n", bus::kNoTimeout},
        {key + "\"CallTimeout\"=dword:000005dc\n", 1500},
        {key + "\"CallTimeout\"=dword:ffffffff\n", bus::kNoTimeout},
        {key + "\"CallTimeout\"=\"1500\"\n", bus::kNoTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        env.WriteRegistry(c.content);
        EXPECT_EQ(CServiceModule::CallTimeoutFromRegistry(), c.expected);
    }
}

TEST_F(BusTest, ACallOutWithATimeLimitFailsWhenTheSinkDoesNotAnswerInTime) {
    // A sink object that never answers in time: it answers only when the test lets it.
    GDBusConnection* sinkSide = Connect(m_bus->Address());
    ASSERT_NE(sinkSide, nullptr);
    std::vector<GDBusMethodInvocation*> held;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
            static_cast<std::vector<GDBusMethodInvocation*>*>(data)->push_back(invocation);
        },
        nullptr,
        nullptr,
        {nullptr}};
    guint id =
        g_dbus_connection_register_object(sinkSide, "/sink", bus::InterfaceInfo(bus::kISyncDevice2),
                                          &vtable, &held, nullptr, nullptr);
    ASSERT_NE(id, 0u);
    bus::CDBusSyncDevice sink(m_engineSide, g_dbus_connection_get_unique_name(sinkSide), "/sink",
                              200);
    int32_t status = 7;
    EXPECT_EQ(sink.Add(1, 1, Blob{1}, &status), bus::RPC_E_TIMEOUT);
    EXPECT_EQ(status, 7);
    ASSERT_EQ(held.size(), 1u);
    g_dbus_method_invocation_return_value(held[0], g_variant_new("(ii)", 0, 201));
    g_dbus_connection_unregister_object(sinkSide, id);
    g_dbus_connection_close_sync(sinkSide, nullptr, nullptr);
    g_object_unref(sinkSide);
}

}  // namespace
}  // namespace halyard
