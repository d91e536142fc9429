// The D-Bus binding of the service, in one process: a CServiceModule serving a recording engine
// on a private bus, driven through libhalyard-client on a second connection. One thread serves
// both sides, so every nested call in these tests goes through the apartment rule.
#include <gtest/gtest.h>

#include <memory>

#include "ServiceTestUtil.h"
#include "client/HalyardClient.h"
#include "service/Registration.h"
#include "service/ServiceModule.h"
#include "service/SyncDeviceWire.h"
#include "service/WireValues.h"
#include "support/PrivateBus.h"
#include "support/TempEnvironment.h"

namespace halyard {
namespace {

using client::CHalyardClient;
using client::CRemoteSyncEngine;
using testing::PrivateBus;
using testing::RawCall;
using testing::RecordingSink;
using testing::RemoteErrorName;
using namespace std::chrono_literals;

// An engine that records its calls, writes recognisable outs and runs a hook inside Add.
class RecordingEngine : public ISyncEngine {
public:
    // The flag belongs to the fixture and is written from the destructor, so it has to outlive the
    // last reference to the engine. It is set and not cleared again: with two engines alive, a
    // true value shows that at least one of them has gone.
    explicit RecordingEngine(bool* destroyed) : m_destroyed(destroyed) {}
    ~RecordingEngine() override {
        if (m_destroyed) {
            *m_destroyed = true;
        }
    }

    // Each entry is pushed before the method writes its outs, so the status in the text is the
    // value that came in over the wire, not the answer.
    std::vector<std::string> calls;
    std::map<uint32_t, std::shared_ptr<ISyncDevice2>> sinks;
    // When set, the hook replaces the default answer entirely: its HRESULT becomes the result of
    // Add, and a status it does not write goes back as it came.
    std::function<HRESULT(int32_t*)> onAdd;  // runs inside Add

    HRESULT Add(int32_t id, const Blob& b, int32_t* status) override {
        calls.push_back("Add(" + std::to_string(id) + "," + std::to_string(b.size()) + "," +
                        std::to_string(*status) + ")");
        if (onAdd) {
            return onAdd(status);
        }
        *status = 201;
        return S_OK;
    }
    HRESULT Update(int32_t id, const Blob& b, int32_t* status) override {
        calls.push_back("Update(" + std::to_string(id) + "," + std::to_string(b.size()) + ")");
        // Session 0 plays the unknown session. With a status of 5 sent in, the caller gets E_FAIL
        // and still has 5, which lets a test tell a status that was left alone from one that was
        // set.
        return id == 0 ? E_FAIL : (*status = 200, S_OK);  // unknown session: status untouched
    }
    HRESULT Remove(int32_t id, const Blob&, int32_t* status) override {
        calls.push_back("Remove(" + std::to_string(id) + ")");
        *status = 200;
        return S_OK;
    }
    HRESULT SyncReq(int32_t* id, const Text& did, const Text& last, const Text& next, int32_t type,
                    Text* syncType, const Text& cred, int32_t* status) override {
        // The three in/out arguments are written into the text before they are overwritten below,
        // so one call checks both directions: "SyncReq(0,IMEI:1,a1,a2,101,200,cred,42)" is
        // recorded while 7, "201" and 508 go back.
        calls.push_back("SyncReq(" + std::to_string(*id) + "," + ToUtf8(did) + "," + ToUtf8(last) +
                        "," + ToUtf8(next) + "," + std::to_string(type) + "," + ToUtf8(*syncType) +
                        "," + ToUtf8(cred) + "," + std::to_string(*status) + ")");
        *id = 7;
        *syncType = u"201";
        *status = 508;
        return S_OK;
    }
    HRESULT AbortSync(int32_t id, int32_t status) override {
        calls.push_back("AbortSync(" + std::to_string(id) + "," + std::to_string(status) + ")");
        // A failing result from a method without out values, so that a test can check that the
        // HRESULT alone makes the trip.
        return E_FAIL;
    }
    HRESULT DoSync(int32_t id, int32_t type, int32_t* status) override {
        calls.push_back("DoSync(" + std::to_string(id) + "," + std::to_string(type) + "," +
                        std::to_string(*status) + ")");
        *status = 200;
        return S_OK;
    }
    HRESULT MapLUID(int32_t id, const Text& did, int32_t type, const Text& oldLuid,
                    const Text& newLuid, int32_t* status) override {
        calls.push_back("MapLUID(" + std::to_string(id) + "," + ToUtf8(did) + "," +
                        std::to_string(type) + "," + ToUtf8(oldLuid) + "," + ToUtf8(newLuid) + "," +
                        std::to_string(*status) + ")");
        *status = 200;
        return S_OK;
    }
    HRESULT SyncDone(int32_t id, int32_t* status) override {
        calls.push_back("SyncDone(" + std::to_string(id) + ")");
        *status = 200;
        return S_OK;
    }
    HRESULT FailedItem(int32_t id, const Blob&, int32_t* status) override {
        calls.push_back("FailedItem(" + std::to_string(id) + ")");
        *status = 200;
        return S_OK;
    }
    // Records each batch message as it arrives, then handles it item by item.
    HRESULT AddBatch(int32_t id, const std::vector<Blob>& items, std::vector<int32_t>& statuses,
                     std::vector<HRESULT>& results) override {
        calls.push_back("AddBatch(" + std::to_string(items.size()) + ")");
        // The base class makes one Add call for each item, so the entry for a message is followed
        // by the entries of its items. The other batch methods are not overridden here and show up
        // as their item calls alone.
        return ISyncEngine::AddBatch(id, items, statuses, results);
    }
    HRESULT Advise2(std::shared_ptr<ISyncDevice2> sink, uint32_t options,
                    uint32_t* cookie) override {
        calls.push_back("Advise2(" + std::to_string(options) + ")");
        // The call is recorded before the base class judges the options, so refused options leave
        // an entry too. Accepted ones end in Advise below, which stores the sink.
        return ISyncEngine::Advise2(std::move(sink), options, cookie);
    }
    // Cookies count up from 1 and a number is not handed out again after Unadvise, so a stale
    // cookie cannot remove a later sink.
    HRESULT Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie) override {
        *cookie = ++m_nextCookie;
        sinks[*cookie] = std::move(sink);
        return S_OK;
    }
    HRESULT Unadvise(uint32_t cookie) override {
        // The map's erase returns how many entries went, 1 or 0, so a second Unadvise with the
        // same cookie takes the error branch.
        return sinks.erase(cookie) ? S_OK : static_cast<HRESULT>(0x80040200u);
    }
    HRESULT GetErrorInfo(Text* description) override {
        calls.push_back("GetErrorInfo");
        *description = u"device d has no account: halyardctl device add d";
        return S_OK;
    }
    // The sink with the lowest cookie. At least one must be registered, since the iterator of an
    // empty map may not be dereferenced, and the reference holds only as long as that sink stays
    // in the map.
    ISyncDevice2& Sink() { return *sinks.begin()->second; }

private:
    bool* m_destroyed;
    uint32_t m_nextCookie = 0;
};

// Holds both ends of the binding. SetUp builds from the bus upwards and TearDown takes the parts
// down explicitly in the reverse order instead of leaving it to the member destructors. googletest
// calls TearDown even after a fatal failure in SetUp, so each step there has to cope with parts
// that were not made.
class ServiceBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegisterServer(testing::HalyardExecutable()), S_OK);
        m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome());
        GError* error = nullptr;
        // A connection of its own, not GLib's shared one, because TearDown and some tests close
        // connections. The message bus flag makes GLib say hello to the bus, which gives the
        // connection the unique name that ServerName returns.
        m_server = g_dbus_connection_new_for_address_sync(
            m_bus->Address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(m_server, nullptr) << error->message;
        CServiceModule::Options options;
        // The module is given the strong reference and m_engines keeps a weak one. A test can
        // therefore reach the engine behind its proxy and still see it destroyed when the module
        // lets go.
        options.createEngine = [this] {
            auto engine = std::make_shared<RecordingEngine>(&m_engineDestroyed);
            m_engines.push_back(engine);
            return engine;
        };
        options.createDeviceConfig = [] { return std::shared_ptr<IDeviceConfig>(); };
        // Quitting is only counted, so the module stays in place after its decision to end and the
        // tests can go on asking it for objects.
        options.quit = [this] { ++m_quits; };
        // Short enough that a wait of 1000 ms spans three full quiet periods (3 x 300 = 900).
        options.quietPeriod = 300ms;
        m_module = std::make_unique<CServiceModule>(m_server, std::move(options));
        // The class objects are exported before the bus name is requested. In the other order a
        // client could find the name owned and its class object not there yet.
        ASSERT_TRUE(m_module->RegisterClassObjects(&error));
        GVariant* reply = g_dbus_connection_call_sync(
            m_server, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", bus::kBusName, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
        ASSERT_EQ(CHalyardClient::Connect(m_bus->Address(), &m_client), S_OK);
    }

    // The client goes first, while the server side can still answer it. The module was given
    // m_server as a plain pointer and goes before the connection is closed and unreferenced, and
    // the bus goes last because both connections run through it.
    void TearDown() override {
        m_client.reset();
        m_module.reset();
        if (m_server != nullptr) {
            g_dbus_connection_close_sync(m_server, nullptr, nullptr);
            g_object_unref(m_server);
        }
        m_bus.reset();
    }

    // Uses EXPECT because googletest's ASSERT macros need a function returning void; on failure
    // the caller gets a null pointer. The module's factory has run by the time this returns, so
    // the matching entry of m_engines exists.
    std::shared_ptr<CRemoteSyncEngine> NewEngine(CHalyardClient& client) {
        std::shared_ptr<CRemoteSyncEngine> engine;
        EXPECT_EQ(client.CreateSyncEngine(&engine), S_OK);
        return engine;
    }
    // The unique name addresses this very connection, whoever owns the well-known name.
    std::string ServerName() const { return g_dbus_connection_get_unique_name(m_server); }

    testing::TempEnvironment m_env;
    std::unique_ptr<PrivateBus> m_bus;
    GDBusConnection* m_server = nullptr;
    std::unique_ptr<CServiceModule> m_module;
    std::unique_ptr<CHalyardClient> m_client;
    // In order of creation, so index 0 is the first engine a test asked for. lock() gives a strong
    // reference, which keeps the engine alive for as long as the test holds it.
    std::vector<std::weak_ptr<RecordingEngine>> m_engines;
    // Shared by all engines of a test. Where a test makes more than one, InstanceCount tells
    // whether all of them are gone.
    bool m_engineDestroyed = false;
    int m_quits = 0;
};

TEST_F(ServiceBindingTest, EveryEngineMethodCarriesItsArgumentsAndOutValues) {
    auto engine = NewEngine(*m_client);
    ASSERT_TRUE(engine);
    auto recorded = m_engines.at(0).lock();
    ASSERT_TRUE(recorded);

    // Each in/out value starts different from what the engine answers (0 and 7, "200" and "201",
    // 42 and 508), so an argument that merely came back unchanged would fail the checks.
    int32_t id = 0, status = 42;
    Text syncType = u"200";
    EXPECT_EQ(engine->SyncReq(&id, u"IMEI:1", u"a1", u"a2", 101, &syncType, u"cred", &status),
              S_OK);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(syncType, u"201");
    EXPECT_EQ(status, 508);

    status = 5;
    EXPECT_EQ(engine->Add(3, Blob(10, 0xAB), &status), S_OK);
    EXPECT_EQ(status, 201);
    status = 5;
    EXPECT_EQ(engine->Update(0, Blob{}, &status), E_FAIL);
    EXPECT_EQ(status, 5) << "an unwritten status comes back as sent";
    EXPECT_EQ(engine->Remove(3, Blob{1}, &status), S_OK);
    EXPECT_EQ(engine->FailedItem(3, Blob{1}, &status), S_OK);
    EXPECT_EQ(engine->AbortSync(9, 500), E_FAIL);
    // 17 has to appear in the DoSync entry. DoSync then leaves 200 in the same variable, which is
    // why the MapLUID entry ends in 200.
    status = 17;
    EXPECT_EQ(engine->DoSync(3, 102, &status), S_OK);
    EXPECT_EQ(engine->MapLUID(3, u"IMEI:1", 4, u"60000001", u"dev-9", &status), S_OK);
    EXPECT_EQ(engine->SyncDone(3, &status), S_OK);
    EXPECT_EQ(status, 200);
    Text description;
    EXPECT_EQ(engine->GetErrorInfo(&description), S_OK);
    EXPECT_EQ(description, u"device d has no account: halyardctl device add d");

    EXPECT_EQ(recorded->calls,
              (std::vector<std::string>{
                  "SyncReq(0,IMEI:1,a1,a2,101,200,cred,42)", "Add(3,10,5)", "Update(0,0)",
                  "Remove(3)", "FailedItem(3)", "AbortSync(9,500)", "DoSync(3,102,17)",
                  "MapLUID(3,IMEI:1,4,60000001,dev-9,200)", "SyncDone(3)", "GetErrorInfo"}));
}

TEST_F(ServiceBindingTest, CallOutsReachTheClientsSinkWithEveryValue) {
    auto engine = NewEngine(*m_client);
    auto sink = std::make_shared<RecordingSink>();
    // Four bytes instead of the sink's default three, so the two "4" answers below can come only
    // from this blob.
    sink->blob = Blob{9, 8, 7, 6};
    uint32_t cookie = 0;
    ASSERT_EQ(engine->Advise(sink, &cookie), S_OK);
    EXPECT_EQ(cookie, 1u);
    auto recorded = m_engines.at(0).lock();

    std::vector<std::string> answers;
    // Runs on the engine's side while the client is still waiting for its own Add. It captures the
    // strong pointer by reference, which keeps the engine from owning itself through its own hook.
    recorded->onAdd = [&](int32_t* status) {
        ISyncDevice2& s = recorded->Sink();
        int32_t st = 0;
        Text name;
        EXPECT_EQ(s.GetDeviceName(1, &name, 4, &st), S_OK);
        answers.push_back(ToUtf8(name) + "/" + std::to_string(st));
        st = 0;
        EXPECT_EQ(s.Add(1, 4, Blob(5, 1), &st), S_OK);
        answers.push_back(std::to_string(st));
        // The status is not reset between these calls, so each entry shows what the call before it
        // left: Add answers 201 and Update is recorded with 201, Update answers 200 and Remove is
        // recorded with 200.
        EXPECT_EQ(s.Update(1, 4, Blob(6, 1), &st), S_OK);
        // A character outside ASCII, so the LUID survives only if the conversion to the wire's
        // UTF-8 and back is right.
        EXPECT_EQ(s.Remove(1, 4, u"luid-ä", &st), S_OK);
        EXPECT_EQ(s.SyncReq(1, &st, 2, u"201", u"c", u""), S_OK);
        EXPECT_EQ(s.GetData(1, 2, u"20240101T000000Z", u"20250101T000000Z", u"", {u"a", u"b"}, &st),
                  S_OK);
        EXPECT_EQ(s.SyncDone(1, 200), S_OK);
        Blob got;
        EXPECT_EQ(s.Get(1, u"l1", 1, &got, &st), S_OK);
        answers.push_back(std::to_string(got.size()));
        EXPECT_EQ(s.RemoveAll(1, 8, &st), S_OK);
        Blob caps;
        EXPECT_EQ(s.GetCapabilities(1, 16, &caps, &st), S_OK);
        answers.push_back(std::to_string(caps.size()));
        EXPECT_EQ(s.AddDeviceId(1, u"IMEI:1", &st), S_OK);
        EXPECT_EQ(s.NotifyChanges(1, 4, 2, 12), S_OK);
        *status = 201;
        return S_OK;
    };
    int32_t status = 0;
    EXPECT_EQ(engine->Add(1, Blob{1}, &status), S_OK);
    EXPECT_EQ(answers, (std::vector<std::string>{"Scripted PIM/200", "201", "4", "4"}));
    EXPECT_EQ(sink->calls,
              (std::vector<std::string>{
                  "GetDeviceName(1,4,0)", "Add(1,4,0,blob=5)", "Update(1,4,201,blob=6)",
                  "Remove(1,4,200,luid-ä)", "SyncReq(1,2,200,201,c,)",
                  "GetData(1,2,200,20240101T000000Z,20250101T000000Z,,a;b;)", "SyncDone(1,0,200)",
                  "Get(1,1,200,l1)", "RemoveAll(1,8,200)", "GetCapabilities(1,16,200)",
                  "AddDeviceId(1,0,200,IMEI:1)", "NotifyChanges(1,4,2,12)"}));

    EXPECT_EQ(engine->Unadvise(cookie), S_OK);
    // The second call checks that the first one really removed the sink: its cookie is unknown
    // now.
    EXPECT_EQ(engine->Unadvise(cookie), static_cast<HRESULT>(0x80040200u));
}

TEST_F(ServiceBindingTest, ClientCallsTheEngineFromInsideACallOut) {
    auto engine = NewEngine(*m_client);
    auto sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(engine->Advise(sink, &cookie), S_OK);
    auto recorded = m_engines.at(0).lock();
    // Starts as an error, so the S_OK expected below also proves that the nested call was made.
    HRESULT nested = E_UNEXPECTED;
    sink->onCall = [&](const std::string& method) {
        if (method == "Add") {
            int32_t st = 0;
            // Three calls are open at this point: the client's Add, the engine's call-out to the
            // sink, and this one. The engine can serve it only from within its wait for the sink's
            // answer; if that wait took no incoming calls, both sides would block each other.
            nested = engine->MapLUID(1, u"IMEI:1", 4, u"60000000", u"dev-1", &st);
        }
    };
    recorded->onAdd = [&](int32_t* status) {
        int32_t st = 0;
        HRESULT hr = recorded->Sink().Add(1, 4, Blob{1}, &st);
        // Pushed once the call-out has returned. Its place after the MapLUID entry proves that the
        // nested call was finished before the sink's answer reached the engine.
        recorded->calls.push_back("sink answered " + std::to_string(st));
        *status = 201;
        return hr;
    };
    int32_t status = 0;
    EXPECT_EQ(engine->Add(1, Blob{1}, &status), S_OK);
    EXPECT_EQ(nested, S_OK);
    EXPECT_EQ(recorded->calls,
              (std::vector<std::string>{"Add(1,1,0)", "MapLUID(1,IMEI:1,4,60000000,dev-1,0)",
                                        "sink answered 201"}));
}

TEST_F(ServiceBindingTest, ObjectReleasedInsideACallOutLivesUntilTheOuterCallReturns) {
    auto engine = NewEngine(*m_client);
    auto sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(engine->Advise(sink, &cookie), S_OK);
    auto recorded = m_engines.at(0).lock();
    const std::string path = engine->Path();
    sink->onCall = [&](const std::string&) {
        // Sent past the proxy, which therefore still believes it has an object. It uses the
        // client's own connection because the module refuses a Release from any other.
        auto r = RawCall(m_client->Connection(), ServerName(), path, bus::kISyncEngine, "Release",
                         nullptr, "()");
        EXPECT_TRUE(r.ok()) << RemoteErrorName(r);
    };
    // Starts as true so that the check for false fails if the hook never ran.
    bool destroyedDuringCall = true;
    // The hook needs a pointer that does not keep the engine alive. Using it is valid because the
    // hook runs inside the engine's own Add, and keeping the object until that call returns is the
    // very rule under test.
    RecordingEngine* raw = recorded.get();
    recorded->onAdd = [&, raw](int32_t* status) {
        int32_t st = 0;
        raw->Sink().Add(1, 4, Blob{1}, &st);
        destroyedDuringCall = m_engineDestroyed;
        *status = 201;
        return S_OK;
    };
    // Without this the test's own reference would keep the engine alive, and m_engineDestroyed
    // would stay false whatever the module did.
    recorded.reset();
    int32_t status = 0;
    EXPECT_EQ(engine->Add(1, Blob{1}, &status), S_OK);
    EXPECT_EQ(status, 201);
    EXPECT_FALSE(destroyedDuringCall);
    EXPECT_TRUE(m_engineDestroyed);
    EXPECT_EQ(m_module->InstanceCount(), 0u);
    // The object is gone for every later call.
    EXPECT_EQ(engine->DoSync(1, 101, &status), RPC_E_DISCONNECTED);
}

TEST_F(ServiceBindingTest, SinkThatLeavesTheBusDuringACallOutFailsThatCall) {
    // A second client, because its connection is closed halfway; the fixture's client is needed at
    // the end to show that the server still works.
    std::unique_ptr<CHalyardClient> leaving;
    ASSERT_EQ(CHalyardClient::Connect(m_bus->Address(), &leaving), S_OK);
    auto engine = NewEngine(*leaving);
    auto sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(engine->Advise(sink, &cookie), S_OK);
    auto recorded = m_engines.at(0).lock();
    // The close falls between the call's arrival at the sink and its answer. The answer can no
    // longer be sent, and neither can the engine's reply to the outer Add be received.
    sink->onCall = [&](const std::string&) {
        g_dbus_connection_close_sync(leaving->Connection(), nullptr, nullptr);
    };
    HRESULT callOut = S_OK;
    RecordingEngine* raw = recorded.get();
    recorded->onAdd = [&, raw](int32_t* status) {
        int32_t st = 0;
        callOut = raw->Sink().Add(1, 4, Blob{1}, &st);
        *status = 500;
        return S_OK;
    };
    recorded.reset();
    int32_t status = 0;
    EXPECT_LT(engine->Add(1, Blob{1}, &status), 0) << "the client's own connection is closed";
    // The client knows of the close at once, but the server hears of it through the bus, possibly
    // after Add has returned. The release is therefore waited for instead of checked straight
    // away.
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return m_module->InstanceCount() == 0; }, 30s));
    EXPECT_LT(callOut, 0);
    EXPECT_TRUE(m_engineDestroyed) << "the owner left: its object is released";
    engine.reset();
    leaving.reset();
    // The server keeps serving others.
    auto other = NewEngine(*m_client);
    int32_t st = 0;
    EXPECT_EQ(other->DoSync(1, 101, &st), S_OK);
}

TEST_F(ServiceBindingTest, BatchMethodsCarryEveryItemInOrderSplitUnderTheSizeLimit) {
    auto engine = NewEngine(*m_client);
    auto recorded = m_engines.at(0).lock();
    ASSERT_TRUE(recorded);
    // Just over a third of the limit, so two items fit in one message and three do not. With a
    // limit of 300 it would be 101: two make 202, three make 303.
    const size_t third = CRemoteSyncEngine::kMaxBatchBytes / 3 + 1;
    // Three items too long for one message together, and one the bus cannot carry at all.
    std::vector<Blob> items{Blob(third, 1), Blob((64u << 20) + 1, 2), Blob(third, 3),
                            Blob(third, 4)};
    std::vector<int32_t> statuses{5, 6, 7, 8};
    std::vector<HRESULT> results;
    // The oversized item fails alone with E_INVALIDARG and keeps its status of 6, while the batch
    // as a whole succeeds. It also closes the message in progress: item 0 travels by itself, then
    // items 2 and 3 together. The recorded statuses 5, 7 and 8 show that the items after the gap
    // keep their own indexes.
    EXPECT_EQ(engine->AddBatch(3, items, statuses, results), S_OK);
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, E_INVALIDARG, S_OK, S_OK}));
    EXPECT_EQ(statuses, (std::vector<int32_t>{201, 6, 201, 201}));
    const std::string size = std::to_string(third);
    EXPECT_EQ(recorded->calls,
              (std::vector<std::string>{"AddBatch(1)", "Add(3," + size + ",5)", "AddBatch(2)",
                                        "Add(3," + size + ",7)", "Add(3," + size + ",8)"}));

    recorded->calls.clear();
    statuses = {1, 2};
    // results still holds the four entries of the previous batch and must come back with exactly
    // two. Failing items do not fail the batch: each E_FAIL is reported in its own entry.
    EXPECT_EQ(engine->UpdateBatch(0, {Blob{1}, Blob{2, 2}}, statuses, results), S_OK);
    EXPECT_EQ(results, (std::vector<HRESULT>{E_FAIL, E_FAIL}));
    EXPECT_EQ(statuses, (std::vector<int32_t>{1, 2})) << "unwritten statuses come back as sent";
    statuses = {0, 0};
    EXPECT_EQ(engine->RemoveBatch(3, {Blob{1}, Blob{2}}, statuses, results), S_OK);
    statuses = {0};
    EXPECT_EQ(engine->FailedItemBatch(3, {Blob{1}}, statuses, results), S_OK);
    statuses = {9, 9};
    // The device and the type apply to the whole batch, while old and new LUIDs are paired by
    // index: 60000001 with a, 60000002 with b.
    EXPECT_EQ(engine->MapLUIDBatch(3, u"IMEI:1", 4, {u"60000001", u"60000002"}, {u"a", u"b"},
                                   statuses, results),
              S_OK);
    EXPECT_EQ(statuses, (std::vector<int32_t>{200, 200}));
    EXPECT_EQ(recorded->calls,
              (std::vector<std::string>{"Update(0,1)", "Update(0,2)", "Remove(3)", "Remove(3)",
                                        "FailedItem(3)", "MapLUID(3,IMEI:1,4,60000001,a,9)",
                                        "MapLUID(3,IMEI:1,4,60000002,b,9)"}));

    // Lists of different lengths are refused before anything is sent.
    statuses = {0};
    EXPECT_EQ(engine->AddBatch(3, {Blob{1}, Blob{2}}, statuses, results), E_INVALIDARG);
    // Here statuses matches the old LUIDs (one each) and only the new LUIDs differ, so checking a
    // single pair of lists would not be enough.
    EXPECT_EQ(engine->MapLUIDBatch(3, u"d", 4, {u"a"}, {u"b", u"c"}, statuses, results),
              E_INVALIDARG);
    // Still the seven entries from above, so neither refused batch reached the engine.
    EXPECT_EQ(recorded->calls.size(), 7u);
    EXPECT_FALSE(g_dbus_connection_is_closed(m_client->Connection()));
}

// The object type is fixed at 1, which is the second number in the sink's entries for these calls.
SinkItemCall ItemCall(int32_t kind, Blob blob, Text luid = {}) {
    SinkItemCall call;
    call.kind = kind;
    call.objectType = 1;
    call.blob = std::move(blob);
    call.luid = std::move(luid);
    return call;
}

// One text per reply in the order result, status, result of the Get, length of the current item. A
// remove that worked and brought back a copy of N bytes reads "0/200/0/N".
std::vector<std::string> Describe(const std::vector<SinkItemReply>& replies) {
    std::vector<std::string> texts;
    for (const SinkItemReply& r : replies) {
        texts.push_back(std::to_string(r.hr) + "/" + std::to_string(r.status) + "/" +
                        std::to_string(r.getHr) + "/" + std::to_string(r.current.size()));
    }
    return texts;
}

// The engine's item calls in batches: Advise2 carries the option; a batch goes in messages of at
// most kMaxBatchBytes, and the sink keeps its reply under the limit by leaving calls for the
// next message; statuses pass from call to call across messages; a Get alone leaves the status
// as it came; a call the bus cannot carry and a failing call each end the batch.
TEST_F(ServiceBindingTest, ItemBatchesReachTheSinkInOrderSplitUnderTheSizeLimitBothWays) {
    auto engine = NewEngine(*m_client);
    auto sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    // The entries checked below show that the refusal comes from the engine's side, not from the
    // proxy, and the count of sinks shows that nothing was registered for it.
    EXPECT_EQ(engine->Advise2(sink, 6, &cookie), E_INVALIDARG);
    ASSERT_EQ(engine->Advise2(sink, ADVISE_ITEM_BATCHES, &cookie), S_OK);
    auto recorded = m_engines.at(0).lock();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->calls, (std::vector<std::string>{"Advise2(6)", "Advise2(1)"}));
    ASSERT_EQ(recorded->sinks.size(), 1u);

    const size_t third = bus::kMaxBatchBytes / 3 + 1;
    sink->blob = Blob(third, 7);  // each Get's answer
    // Chosen to force each kind of split. The first two blobs fill a message, so the third opens
    // the next and takes the small removes along. Their answers are large, so the reply fills up
    // before the fourth. The blob over 64 MiB ends the batch, and the last Add is there to show
    // that nothing after it is made.
    const std::vector<SinkItemCall> calls{
        ItemCall(SinkItemCall::ADD, Blob(third, 1)),
        ItemCall(SinkItemCall::UPDATE, Blob(third, 2)),
        ItemCall(SinkItemCall::ADD, Blob(third, 3)),
        ItemCall(SinkItemCall::REMOVE, {}, u"r1"),
        ItemCall(SinkItemCall::REMOVE, {}, u"r2"),
        ItemCall(SinkItemCall::REMOVE, {}, u"r3"),
        ItemCall(SinkItemCall::REMOVE, {}, u"r4"),
        ItemCall(SinkItemCall::ADD, Blob((64u << 20) + 1, 4)),
        ItemCall(SinkItemCall::ADD, Blob(1, 5)),
    };
    std::vector<SinkItemReply> replies;
    // S_OK even though the batch stops early. How far it got shows in replies: eight entries for
    // nine calls, the last one carrying the error together with the status left by the call before
    // it.
    EXPECT_EQ(recorded->Sink().ItemBatch(3, calls, 5, replies), S_OK);
    const std::string copy = std::to_string(third);
    EXPECT_EQ(Describe(replies),
              (std::vector<std::string>{"0/201/0/0", "0/200/0/0", "0/201/0/0", "0/200/0/" + copy,
                                        "0/200/0/" + copy, "0/200/0/" + copy, "0/200/0/" + copy,
                                        std::to_string(E_INVALIDARG) + "/200/0/0"}));
    const std::string size = std::to_string(third);
    // A REMOVE first gets the item and then removes it, which is where the copy in its reply comes
    // from. The Get is given a status of its own, and the running one passes around it: the third
    // Add answers 201, Get(r1) is recorded with 200, and Remove(r1) with 201.
    EXPECT_EQ(
        sink->calls,
        (std::vector<std::string>{
            // The first message: two calls fill it.
            "ItemBatch(2)", "Add(3,1,5,blob=" + size + ")", "Update(3,1,201,blob=" + size + ")",
            // The second: the sink answers three removes and leaves the fourth.
            "ItemBatch(1)", "Add(3,1,200,blob=" + size + ")", "ItemBatch(1)", "Get(3,1,200,r1)",
            "Remove(3,1,201,r1)", "ItemBatch(1)", "Get(3,1,200,r2)", "Remove(3,1,200,r2)",
            "ItemBatch(1)", "Get(3,1,200,r3)", "Remove(3,1,200,r3)",
            // The third: the fourth remove.
            "ItemBatch(1)", "Get(3,1,200,r4)", "Remove(3,1,200,r4)"}));

    sink->calls.clear();
    sink->failingLuid = u"bad";
    // The status starts at 0, the GET leaves it there, and the first remove is recorded with 0 and
    // answers 200. The failing remove keeps its 500 and the copy fetched before it, and the Add
    // after it has neither a reply nor an entry.
    EXPECT_EQ(
        recorded->Sink().ItemBatch(
            3,
            {ItemCall(SinkItemCall::GET, {}, u"g"), ItemCall(SinkItemCall::REMOVE, {}, u"ok"),
             ItemCall(SinkItemCall::REMOVE, {}, u"bad"), ItemCall(SinkItemCall::ADD, Blob(1, 1))},
            0, replies),
        S_OK);
    EXPECT_EQ(Describe(replies),
              (std::vector<std::string>{"0/0/0/" + copy, "0/200/0/" + copy,
                                        std::to_string(E_FAIL) + "/500/0/" + copy}));
    EXPECT_EQ(sink->calls,
              (std::vector<std::string>{"ItemBatch(1)", "Get(3,1,200,g)", "ItemBatch(1)",
                                        "Get(3,1,200,ok)", "Remove(3,1,0,ok)", "ItemBatch(1)",
                                        "Get(3,1,200,bad)", "Remove(3,1,200,bad)"}));
    EXPECT_FALSE(g_dbus_connection_is_closed(m_client->Connection()));
}

TEST_F(ServiceBindingTest, BlobsLongerThanTheBusCarriesFailTheirCallAndLoseNoConnection) {
    // The bus drops a connection that sends an array longer than 64 MiB.
    const Blob tooLong((64u << 20) + 1, 0x5A);
    auto engine = NewEngine(*m_client);
    auto sink = std::make_shared<RecordingSink>();
    sink->blob = tooLong;  // what the sink answers Get with
    uint32_t cookie = 0;
    ASSERT_EQ(engine->Advise(sink, &cookie), S_OK);
    auto recorded = m_engines.at(0).lock();
    HRESULT addOut = S_OK, getOut = S_OK;
    // This 7 and the single byte in got are markers: a call that fails must leave its outs
    // untouched.
    int32_t addStatus = 7;
    Blob got{1};
    RecordingEngine* raw = recorded.get();
    recorded->onAdd = [&, raw](int32_t* status) {
        // Refused before it is sent, so the sink has no Add entry. The Get below does reach the
        // sink and is recorded; there it is the answer that cannot be sent, and the engine gets an
        // error in its place.
        addOut = raw->Sink().Add(1, 4, tooLong, &addStatus);
        int32_t st = 0;
        getOut = raw->Sink().Get(1, u"l1", 4, &got, &st);
        *status = 201;
        return S_OK;
    };
    int32_t status = 0;
    EXPECT_EQ(engine->Add(1, Blob{1}, &status), S_OK);
    EXPECT_LT(addOut, 0) << "a call-out the bus cannot carry";
    EXPECT_EQ(addStatus, 7);
    EXPECT_LT(getOut, 0) << "a sink answer the bus cannot carry";
    EXPECT_EQ(got, Blob{1});
    EXPECT_EQ(sink->calls, (std::vector<std::string>{"Get(1,4,0,l1)"}));

    status = 9;
    EXPECT_EQ(engine->Update(1, tooLong, &status), E_INVALIDARG) << "a call the bus cannot carry";
    EXPECT_EQ(status, 9);
    HRESULT asyncHr = S_OK;
    int32_t asyncStatus = 0;
    bool answered = false;
    // The lambda writes to locals of this test, so it has to have run before the test ends. The
    // error is known without sending anything, yet the callback still waits for the loop, so a
    // caller is not re-entered from inside its own call.
    engine->FailedItemAsync(1, tooLong, 11, [&](HRESULT hr, int32_t st) {
        asyncHr = hr;
        asyncStatus = st;
        answered = true;
    });
    EXPECT_FALSE(answered) << "the callback runs from the loop";
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return answered; }, 30s));
    EXPECT_EQ(asyncHr, E_INVALIDARG);
    EXPECT_EQ(asyncStatus, 11);

    EXPECT_FALSE(g_dbus_connection_is_closed(m_server));
    EXPECT_FALSE(g_dbus_connection_is_closed(m_client->Connection()));
    // Neither the oversized Update nor the oversized FailedItem got as far as the engine.
    EXPECT_EQ(recorded->calls, (std::vector<std::string>{"Add(1,1,0)"}));
    EXPECT_EQ(engine->DoSync(1, 101, &status), S_OK) << "both sides still connected";
}

TEST_F(ServiceBindingTest, OnlyTheCreatingConnectionMayCallAnObject) {
    std::unique_ptr<CHalyardClient> intruder;
    ASSERT_EQ(CHalyardClient::Connect(m_bus->Address(), &intruder), S_OK);
    auto engine = NewEngine(*m_client);
    // Release is tried as well, because accepting it from another connection would let one client
    // end an object that belongs to another.
    for (const char* method : {"DoSync", "Release"}) {
        SCOPED_TRACE(method);
        // Both calls carry the arguments their method expects, so the refusal cannot come from the
        // argument check.
        auto r = std::string(method) == "Release"
                     ? RawCall(intruder->Connection(), ServerName(), engine->Path(),
                               bus::kISyncEngine, method, nullptr)
                     : RawCall(intruder->Connection(), ServerName(), engine->Path(),
                               bus::kISyncEngine, method, g_variant_new("(iii)", 1, 101, 200));
        EXPECT_EQ(RemoteErrorName(r), bus::kErrorAccessDenied);
        EXPECT_EQ(bus::HResultFromDBusError(r.error.get()), E_ACCESSDENIED);
    }
    EXPECT_EQ(m_module->InstanceCount(), 1u);
    int32_t status = 0;
    EXPECT_EQ(engine->DoSync(1, 101, &status), S_OK);
}

TEST_F(ServiceBindingTest, MalformedCallsGetDBusErrorsAndTheServerKeepsServing) {
    auto engine = NewEngine(*m_client);
    struct Case {
        const char* what;
        std::string path;
        const char* interfaceName;
        const char* method;
        // A function instead of a ready value, because g_variant_new returns a floating reference
        // that the call consumes; each case builds its own when its turn comes. The cast in the
        // lambda that returns null gives it the return type this pointer needs.
        GVariant* (*params)();
        const char* error;
    };
    const Case cases[] = {
        {"wrong argument types", engine->Path(), bus::kISyncEngine, "Add",
         [] { return g_variant_new("(s)", "x"); }, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"missing arguments", engine->Path(), bus::kISyncEngine, "SyncReq",
         [] { return g_variant_new("(i)", 1); }, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"unknown method", engine->Path(), bus::kISyncEngine, "Explode",
         [] { return static_cast<GVariant*>(nullptr); },
         "org.freedesktop.DBus.Error.UnknownMethod"},
        {"unknown object path", "/Norvane/Tidewell/Halyard/SyncEngine/999", bus::kISyncEngine,
         "DoSync", [] { return g_variant_new("(iii)", 1, 1, 1); },
         "org.freedesktop.DBus.Error.UnknownMethod"},
        {"instance interface on a class object", bus::kSyncEngineClassPath, bus::kISyncEngine,
         "DoSync", [] { return g_variant_new("(iii)", 1, 1, 1); },
         "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = RawCall(m_client->Connection(), ServerName(), c.path, c.interfaceName, c.method,
                         c.params());
        ASSERT_FALSE(r.ok());
        std::string name = RemoteErrorName(r);
        // A call to something that is not exported can be reported under any of three standard
        // names, so two are accepted beside the one in the table.
        EXPECT_TRUE(name == c.error || name == "org.freedesktop.DBus.Error.UnknownObject" ||
                    name == "org.freedesktop.DBus.Error.UnknownInterface")
            << name;
        int32_t status = 0;
        EXPECT_EQ(engine->DoSync(1, 101, &status), S_OK) << "still serving";
    }
    EXPECT_EQ(m_module->InstanceCount(), 1u);
}

TEST_F(ServiceBindingTest, ObjectsOfAConnectionThatLeavesAreReleased) {
    {
        std::unique_ptr<CHalyardClient> brief;
        ASSERT_EQ(CHalyardClient::Connect(m_bus->Address(), &brief), S_OK);
        auto a = NewEngine(*brief);
        auto b = NewEngine(*brief);
        ASSERT_EQ(brief->LockServer(true), S_OK);
        // Two engines and one explicit lock. All three have to be given back for the count to
        // reach 0 below.
        EXPECT_EQ(m_module->LockCount(), 3);
        // Closed while both proxies still exist, so their destructors can no longer send a
        // Release. The server has to notice the departure and give up the objects by itself.
        g_dbus_connection_close_sync(brief->Connection(), nullptr, nullptr);
    }
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return m_module->LockCount() == 0; }, 30s));
    EXPECT_EQ(m_module->InstanceCount(), 0u);
    EXPECT_TRUE(m_engineDestroyed);
}

TEST_F(ServiceBindingTest, IdleShutdownWaitsForTheLastReleaseAndForNestedWaits) {
    // The idle watch runs only in tests that start it, so the others can stay idle without being
    // counted as quitting.
    m_module->StartMonitor();
    auto engine = NewEngine(*m_client);
    // Holding an object: three quiet periods pass without a quit.
    PrivateBus::WaitFor([] { return false; }, 1000ms);
    EXPECT_EQ(m_quits, 0);

    // Released inside a call-out whose sink keeps the engine waiting: no quit until the wait ends.
    auto sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(engine->Advise(sink, &cookie), S_OK);
    const std::string path = engine->Path();
    // Starts at -1 so that the expected 0 also proves that the hook ran.
    int quitsDuringWait = -1;
    sink->onCall = [&](const std::string&) {
        RawCall(m_client->Connection(), ServerName(), path, bus::kISyncEngine, "Release", nullptr);
        // The last object has been released, yet the engine's call is still waiting for this sink.
        // Three more quiet periods pass here, and a watch that looked at the counts alone would
        // quit in the middle of the call.
        PrivateBus::WaitFor([] { return false; }, 1000ms);
        quitsDuringWait = m_quits;
    };
    auto recorded = m_engines.at(0).lock();
    RecordingEngine* raw = recorded.get();
    recorded->onAdd = [raw](int32_t* status) {
        raw->Sink().Add(1, 4, Blob{1}, status);
        return S_OK;
    };
    recorded.reset();
    int32_t status = 0;
    engine->Add(1, Blob{1}, &status);
    EXPECT_EQ(quitsDuringWait, 0);
    EXPECT_EQ(m_module->LockCount(), 0);
    // The count of quits may rise only from here on, after the outer Add has returned and a quiet
    // period has passed.
    EXPECT_TRUE(PrivateBus::WaitFor([&] { return m_quits > 0; }, 30s));

    // Once the service has decided to end it hands out no more objects: a client asking in the
    // meantime is told the class object is gone, and would start a new service.
    std::shared_ptr<CRemoteSyncEngine> late;
    EXPECT_EQ(m_client->CreateSyncEngine(&late), RPC_E_DISCONNECTED);
    EXPECT_EQ(m_client->LockServer(true), RPC_E_DISCONNECTED);
    EXPECT_EQ(m_module->LockCount(), 0);
}

}  // namespace
}  // namespace halyard
