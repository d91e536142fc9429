// The sync controller looked up on the bus, and the time limit of calls to clients.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ServiceTestUtil.h"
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

using testing::Connect;
using testing::FakeController;
using testing::PrivateBus;
using namespace std::chrono_literals;

// Each test gets a bus of its own and one connection that stands for the engine; a test adds the
// other side, a controller or a sink, itself. m_env comes before m_bus because the bus works in
// its directories.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome());
        m_engineSide = Connect(m_bus->Address());
        // A fatal failure in SetUp keeps the test body from running without a connection.
        ASSERT_NE(m_engineSide, nullptr);
    }
    void TearDown() override {
        // The engine's connection is closed while its bus still runs, then the fixture gives up
        // its reference, and only then is the bus stopped.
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
    // The controller knows one device and keeps a record of the calls it gets, among them the
    // lookup that finds nothing.
    FakeController controller(m_bus->Address(), "IMEI:known");
    CDBusSyncControllerLocator locator(m_engineSide, bus::kNoTimeout);
    EXPECT_EQ(locator.GetDevice(u"IMEI:other"), nullptr) << "the controller knows no such device";
    std::shared_ptr<ISyncControllerDevice> device = locator.GetDevice(u"IMEI:known");
    ASSERT_NE(device, nullptr);
    Text id;
    EXPECT_EQ(device->GetCapabilityId(&id), S_OK);
    EXPECT_EQ(id, u"cap-7");
    EXPECT_EQ(device->AddDataLine(u"DATA|a|b|c|d|e|f"), S_OK);
    EXPECT_EQ(device->AddErrorLine(u"SYNCMLERROR|a|b|c|d|e|f"), S_OK);
    // The lines must arrive at the object of the device that was looked up, in call order.
    // GetCapabilityId leaves no entry here.
    EXPECT_EQ(controller.received,
              (std::vector<std::string>{
                  "GetDevice IMEI:other", "GetDevice IMEI:known",
                  "AddDataLine DATA|a|b|c|d|e|f at /Norvane/Tidewell/SyncController/Device/1",
                  "AddErrorLine SYNCMLERROR|a|b|c|d|e|f at "
                  "/Norvane/Tidewell/SyncController/Device/1"}));
}

TEST(CallTimeout, CallAndSessionIdleLimitsComeFromTheRegistryAndDefaultToTenMinutes) {
    testing::TempEnvironment env;
    const std::string key =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\"
        "Service]\n";
    struct Case {
        std::string content;
        int expected;
    };
    const Case cases[] = {
        {"", 600000},
        {key + "\"CallTimeout\"=dword:00000000\n", 600000},
        {key + "\"CallTimeout\"=dword:000005dc\n", 1500},
        {key + "\"CallTimeout\"=dword:ffffffff\n", 600000},
        {key + "\"CallTimeout\"=\"1500\"\n", 600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        env.WriteRegistry(c.content);
        EXPECT_EQ(CServiceModule::CallTimeoutFromRegistry(), c.expected);
        // The session idle limit is read the same way from its own value.
        std::string idle = c.content;
        if (const size_t at = idle.find("CallTimeout"); at != std::string::npos) {
            idle.replace(at, 11, "SessionIdleTimeout");
        }
        env.WriteRegistry(idle);
        EXPECT_EQ(CServiceModule::SessionIdleTimeoutFromRegistry(), c.expected);
        EXPECT_EQ(CServiceModule::CallTimeoutFromRegistry(), 600000);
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
            // Keeping the invocation without replying leaves the caller waiting. The vector
            // arrives as user data because a lambda with captures could not become a C callback.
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
    // 7 differs from both values of the late reply, 0 and 201, so it shows that a timeout leaves
    // the output untouched.
    int32_t status = 7;
    EXPECT_EQ(sink.Add(1, 1, Blob{1}, &status), bus::RPC_E_TIMEOUT);
    EXPECT_EQ(status, 7);
    // The call did reach the sink, and it was not sent a second time.
    ASSERT_EQ(held.size(), 1u);
    // GDBus hands the invocation to the handler, and replying releases it. The caller has given up
    // by now.
    g_dbus_method_invocation_return_value(held[0], g_variant_new("(ii)", 0, 201));
    g_dbus_connection_unregister_object(sinkSide, id);
    g_dbus_connection_close_sync(sinkSide, nullptr, nullptr);
    g_object_unref(sinkSide);
}

}  // namespace
}  // namespace halyard
