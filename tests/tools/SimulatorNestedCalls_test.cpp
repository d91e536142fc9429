// halyard-sim against an engine of the test's own on a private bus, for what the real engine
// does only under load: an Add that the engine sends while the simulator's own MapLUID call is
// outstanding (the engine keeps serving while it waits).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "service/Registration.h"
#include "service/ServiceModule.h"
#include "support/PrivateBus.h"
#include "support/TempEnvironment.h"
#include "toolbox/XCard.h"
#include "toolbox/XSerialization.h"
#include "tools/ToolTestUtil.h"

namespace halyard::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Checks that the device simulator stores and maps an item that reaches it while its own MapLUID
// call still waits for an answer. NestingEngine keeps the sink passed to Advise, sends two
// contacts through it from SyncDone and a third from inside the first MapLUID. The test serves
// this engine on a private bus through CServiceModule, runs halyard-sim on a store without items,
// and then compares the pairs the engine recorded with the LUIDs and names in the store file.
Blob Card(const std::string& provisionalLuid, const std::string& given) {
    CXCard card;
    card.SetDeviceLuid(FromUtf8(provisionalLuid));
    card.AddValue(CXCard::PARAM_NAME_GIVEN, FromUtf8(given));
    Blob blob;
    EXPECT_TRUE(DoSerialize(card, blob));
    return blob;
}

// One device session: SyncDone sends two contacts to the device; the first MapLUID sends a third
// from inside the call, before it answers.
class NestingEngine : public ISyncEngine {
public:
    // Besides being the test's evidence, this list tells MapLUID whether it is in its first call.
    std::vector<std::string> mapped;  // "provisional->luid"

    // Items from the device are accepted and dropped; the store starts empty, so the test does not
    // depend on them.
    HRESULT Add(int32_t, const Blob&, int32_t* status) override { return Ok(status, 201); }
    HRESULT Update(int32_t, const Blob&, int32_t* status) override { return Ok(status); }
    HRESULT Remove(int32_t, const Blob&, int32_t* status) override { return Ok(status); }
    HRESULT FailedItem(int32_t, const Blob&, int32_t* status) override { return Ok(status); }
    HRESULT SyncReq(int32_t* id, const Text&, const Text&, const Text&, int32_t, Text*, const Text&,
                    int32_t* status) override {
        *id = 1;
        return Ok(status);
    }
    HRESULT AbortSync(int32_t, int32_t) override { return S_OK; }
    HRESULT DoSync(int32_t, int32_t, int32_t* status) override { return Ok(status); }
    // Both contacts go out before SyncDone answers, so the device has to accept them while this
    // call of its own is outstanding.
    HRESULT SyncDone(int32_t id, int32_t* status) override {
        SendToDevice(id, "60000000", "Ann");
        SendToDevice(id, "60000001", "Bob");
        return Ok(status);
    }
    HRESULT MapLUID(int32_t id, const Text&, int32_t, const Text& oldLuid, const Text& newLuid,
                    int32_t* status) override {
        // The test for an empty list must come before push_back. Recording first would mean that
        // Carol is not sent, and the run would end with two pairs instead of three.
        if (mapped.empty()) {
            SendToDevice(id, "60000002", "Carol");
        }
        mapped.push_back(ToUtf8(oldLuid) + "->" + ToUtf8(newLuid));
        return Ok(status);
    }
    // One sink is held at a time; a second Advise would replace the first. SendToDevice needs it,
    // so Advise must come before SyncDone.
    HRESULT Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie) override {
        m_sink = std::move(sink);
        *cookie = 1;
        return S_OK;
    }
    HRESULT Unadvise(uint32_t) override {
        m_sink.reset();
        return S_OK;
    }

private:
    // The HRESULT says that the call worked and the status says what became of the item, so both
    // have to be filled.
    static HRESULT Ok(int32_t* status, int32_t value = 200) {
        *status = value;
        return S_OK;
    }
    void SendToDevice(int32_t id, const std::string& luid, const std::string& given) {
        int32_t status = 0;
        // ASSERT leaves just this helper, not the engine method that called it, so a missing sink
        // is recorded as a failure and the call still gets its answer.
        ASSERT_TRUE(m_sink);
        EXPECT_EQ(m_sink->Add(id, XCARD, Card(luid, given), &status), S_OK);
        EXPECT_EQ(status, 201);
    }
    std::shared_ptr<ISyncDevice2> m_sink;
};

TEST(SimulatorNestedCallsTest, AnAddDuringMapLuidIsStoredAndMappedToo) {
    TempEnvironment env;
    ASSERT_EQ(RegisterServer(HalyardExecutable()), S_OK);
    PrivateBus bus(env.Root(), env.DataHome());
    GError* error = nullptr;
    // The connection is opened by address, so the message bus flag is needed to make GDBus greet
    // the bus and obtain a unique name.
    GDBusConnection* server = g_dbus_connection_new_for_address_sync(
        bus.Address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(server, nullptr) << error->message;
    auto engine = std::make_shared<NestingEngine>();
    {
        CServiceModule::Options options;
        // The factory hands out the engine that the test holds as well, so its list can be read
        // after the session.
        options.createEngine = [engine] { return engine; };
        options.createDeviceConfig = [] { return std::shared_ptr<IDeviceConfig>(); };
        options.quit = [] {};
        CServiceModule module(server, std::move(options));
        ASSERT_TRUE(module.RegisterClassObjects(&error));
        // The name is requested after the objects are registered, so a client that finds the name
        // also finds the objects behind it.
        GVariant* reply = g_dbus_connection_call_sync(
            server, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", bus::kBusName, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);

        const fs::path store = fs::path(env.Root()) / "device.json";
        std::ofstream(store) << json{
            {"side", "device"},
            {"name", "Test Phone"},
            {"deviceId", "test-phone"},
            {"databases", {"contacts"}},
            {"capabilities", {{"XCARD", {{"NAME_GIVEN", {1, 60}}}}}},
            {"items",
             json::array()}}.dump();
        ChildProcess sim(
            {BuildDir() + "/halyard-sim", "--bus-address", bus.Address(), store.string()}, 60,
            true);
        // The pairs and the store file are compared once the simulator has ended, when neither
        // changes any more.
        ASSERT_TRUE(PrivateBus::WaitFor([&] { return !sim.Running(); }, 60s));
        const std::string out = sim.ReadAll(5s);
        EXPECT_EQ(sim.Wait(5s), 0) << out;
        // Ann, Bob and the nested Carol make three; two would mean that the Add inside MapLUID was
        // not mapped.
        EXPECT_EQ(engine->mapped.size(), 3u) << out;
        std::set<std::string> given;
        // The parsed store needs a name of its own: a loop directly over the items of a temporary
        // would read freed memory.
        const json stored = json::parse(ReadFile(store));
        for (const json& item : stored["items"]) {
            given.insert(item["params"]["NAME_GIVEN"].get<std::string>());
            const std::string luid = item["luid"];
            // The arrow is part of the search so that the whole LUID must match: "D1" does not
            // match an entry ending in "->AD1". A count of 0 means stored but not mapped, 2 means
            // mapped twice.
            EXPECT_EQ(std::count_if(engine->mapped.begin(), engine->mapped.end(),
                                    [&](const std::string& m) { return m.ends_with("->" + luid); }),
                      1)
                << luid;
        }
        EXPECT_EQ(given, (std::set<std::string>{"Ann", "Bob", "Carol"}));
    }
    // The block above has ended, so the module is gone before the connection it was built on is
    // closed.
    g_dbus_connection_close_sync(server, nullptr, nullptr);
    g_object_unref(server);
}

}  // namespace
}  // namespace halyard::testing
