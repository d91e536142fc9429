// Sessions that break off: a client that is gone ends its session at once and the other side is
// told; a session that did not end well leaves its types slow and writes no anchors; a
// provisional LUID that was never confirmed is no deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "platform/Clock.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard::testing {
namespace {

using RecoveryTest = EngineFixture;

const std::vector<std::pair<std::string, std::string>> kFastContacts = {
    {"SyncContacts", "1"}, {"Contact.ForceFullSync", "0"}};

Blob NamedCard(const char16_t* uid, const char16_t* given) {
    std::unique_ptr<CXObject> item = CreateXObject(XCARD);
    item->SetUID(uid);
    item->AddValue(1004, given);
    return ItemBlob(*item);
}

TEST_F(RecoveryTest, ASessionWhoseDeviceClientIsGoneIsFreedAndThePimIsTold) {
    AddDevice(kFastContacts);
    // Device clients that open a session and vanish, by release or by losing their connection:
    // nothing of them stays behind.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::shared_ptr<ISyncEngine> phone = NewClient(std::make_shared<ScriptedSink>());
        const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2", phone.get());
        ASSERT_EQ(S_OK, r.hr);
        std::weak_ptr<CSyncSession> watch = Session(r.sessionId);
        pimSink->ClearCalls();
        if (round % 2 == 0) {
            phone->OnClientGone();
            EXPECT_EQ(nullptr, Session(r.sessionId)) << "ended before the object is released";
        }
        phone.reset();
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(0, CSyncSessionRegistry::Peek()->GetSessionCount());
        ASSERT_EQ(1u, pimSink->Count("SyncDone"));
        EXPECT_EQ(r.sessionId, pimSink->CallsOf("SyncDone")[0].sessionId);
        EXPECT_EQ(500, pimSink->CallsOf("SyncDone")[0].status);
    }
    EXPECT_TRUE(logs.Contains("is aborted: the device client is gone."));

    // A session that ended well is freed too, and the PIM hears of it no second time.
    const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2");
    ASSERT_EQ(S_OK, r.hr);
    int32_t status = 200;
    ASSERT_EQ(S_OK, device->SyncDone(r.sessionId, &status));
    pimSink->ClearCalls();
    device.reset();
    EXPECT_EQ(0, CSyncSessionRegistry::Peek()->GetSessionCount());
    EXPECT_EQ(0u, pimSink->Count("SyncDone"));
}

TEST_F(RecoveryTest, APimConnectorThatIsGoneEndsTheSessionAndTheDeviceIsTold) {
    AddDevice(kFastContacts);
    const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2");
    ASSERT_EQ(S_OK, r.hr);
    deviceSink->ClearCalls();
    pim.reset();
    EXPECT_EQ(nullptr, Session(r.sessionId));
    ASSERT_EQ(1u, deviceSink->Count("SyncDone"));
    EXPECT_EQ(500, deviceSink->CallsOf("SyncDone")[0].status);
}

TEST_F(RecoveryTest, ASessionWhoseClientsMakeNoCallWithinTheIdleLimitIsAbortedAndThePimIsTold) {
    AddDevice(kFastContacts);
    AddAnchor(XCARD, "A1", "20260101T000000Z");
    auto clock = std::make_shared<FixedClock>(1767225600);
    SetClockForTests(clock);
    struct RestoreClock {
        ~RestoreClock() { SetClockForTests(nullptr); }
    } restore;
    const std::chrono::milliseconds limit = std::chrono::minutes(10);
    CSyncSessionRegistry& registry = *CSyncSessionRegistry::Peek();
    const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2");
    ASSERT_EQ(S_OK, r.hr);
    ASSERT_EQ(200, r.status);
    std::weak_ptr<CSyncSession> watch = Session(r.sessionId);
    const std::string anchors = db.Dump();

    // Each call of a client starts the limit again; a call that runs (here the device's DoSync
    // waits for the PIM's GetData) is no idle time, however long it takes.
    clock->Advance(std::chrono::minutes(9));
    CSyncEngine::EndIdleSessions(registry, limit);
    int32_t status = 0;
    ASSERT_EQ(S_OK, device->Add(r.sessionId, NamedCard(u"d1", u"Ann"), &status));
    bool waited = false;
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "GetData") {
            waited = true;
            clock->Advance(std::chrono::minutes(15));
            CSyncEngine::EndIdleSessions(registry, limit);
        }
    });
    clock->Advance(std::chrono::minutes(9));
    status = 200;
    ASSERT_EQ(S_OK, device->DoSync(r.sessionId, 101, &status));
    EXPECT_EQ(200, status);
    EXPECT_TRUE(waited);
    pimSink->SetHook(nullptr);
    clock->Advance(std::chrono::minutes(9) + std::chrono::seconds(59));
    CSyncEngine::EndIdleSessions(registry, limit);
    ASSERT_NE(nullptr, Session(r.sessionId)) << "in use until now";
    EXPECT_EQ(0u, pimSink->Count("SyncDone"));

    // Ten minutes without a call: aborted as by AbortSync. The PIM is told, the silent device
    // is not called, the anchors stay, and the session is freed.
    pimSink->ClearCalls();
    deviceSink->ClearCalls();
    clock->Advance(std::chrono::seconds(1));
    CSyncEngine::EndIdleSessions(registry, limit);
    EXPECT_EQ(nullptr, Session(r.sessionId));
    EXPECT_TRUE(watch.expired());
    ASSERT_EQ(1u, pimSink->Count("SyncDone"));
    EXPECT_EQ(r.sessionId, pimSink->CallsOf("SyncDone")[0].sessionId);
    EXPECT_EQ(500, pimSink->CallsOf("SyncDone")[0].status);
    EXPECT_TRUE(deviceSink->Calls().empty());
    EXPECT_EQ(anchors, db.Dump());
    EXPECT_TRUE(logs.Contains("Session 1 is aborted: its clients made no call within the idle "
                              "limit of 600000 ms (SessionIdleTimeout)."));

    // The device that comes back finds its session gone; its next session starts from the old
    // anchors, as fast as before.
    status = 0;
    EXPECT_EQ(E_FAIL, device->Add(r.sessionId, NamedCard(u"d2", u"Bo"), &status));
    const SyncReqResult next = SyncReq(0, 101, u"200", u"A1", u"A3");
    EXPECT_EQ(S_OK, next.hr);
    EXPECT_EQ(200, next.status);

    // A session that ended well and then hears nothing more is freed without a word to the PIM.
    status = 200;
    ASSERT_EQ(S_OK, device->SyncDone(next.sessionId, &status));
    pimSink->ClearCalls();
    clock->Advance(std::chrono::minutes(10));
    CSyncEngine::EndIdleSessions(registry, limit);
    EXPECT_EQ(0, registry.GetSessionCount());
    EXPECT_EQ(0u, pimSink->Count("SyncDone"));
    EXPECT_TRUE(logs.Contains("Session 2 is freed: its clients made no call"));
}

// One fast session in which the device adds a contact that goes to the PIM; `breakOff` runs
// before the device's SyncDone (it may script the clients to break the session off).
class SendPhaseRecoveryTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        AddDevice(kFastContacts);
        AddAnchor(XCARD, "A1", "T0");
        CXObjectCapabilities caps;
        caps.SetMaxValueCount(1004, 1);
        caps.SetMaxLength(1004, 50);
        caps.SetAccess(1004, 3);
        pimSink->SetCapabilities(XCARD, caps);
        deviceSink->SetCapabilities(XCARD, caps);
    }
    HRESULT RunSession() {
        const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2");
        EXPECT_EQ(200, r.status);
        id = r.sessionId;
        int32_t status = 0;
        EXPECT_EQ(S_OK, device->Add(id, NamedCard(u"d1", u"Ann"), &status));
        status = 200;
        EXPECT_EQ(S_OK, device->DoSync(id, 101, &status));
        EXPECT_EQ(S_OK, pim->DoSync(id, XCARD, &status));
        status = 200;
        std::shared_ptr<ISyncEngine> keep = device;  // the client's reference during its call
        return keep->SyncDone(id, &status);
    }
    std::string Setting(const std::string& name) {
        const auto rows =
            db.Rows("SELECT Value FROM SYNCSETTINGS WHERE DID = 'dev1' AND Name = '" + name + "'");
        return rows.empty() ? "" : rows[0][0];
    }
    std::string LastAnchor() {
        return db.Rows("SELECT LastSync FROM SYNCINFO WHERE DID = 'dev1' AND DataType = 1")[0][0];
    }
    int32_t id = 0;
};

TEST_F(SendPhaseRecoveryTest, ASessionThatEndsWellClearsTheMarkAndWritesTheAnchors) {
    std::string markDuringSend;
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "Add") {
            markDuringSend = Setting("Contact.ForceFullSync") + Setting("PendingForcedFullSync");
        }
    });
    ASSERT_EQ(S_OK, RunSession()) << logs.Dump();
    EXPECT_EQ("11", markDuringSend) << "marked before the first item went out";
    EXPECT_EQ("0", Setting("Contact.ForceFullSync"));
    EXPECT_EQ("0", Setting("PendingForcedFullSync"));
    EXPECT_EQ("A2", LastAnchor());
}

TEST_F(SendPhaseRecoveryTest, ASessionThatBreaksOffLeavesTheNextOneSlowAndTheAnchorsAsTheyWere) {
    ISyncEngine* pimObject = pim.get();
    ISyncEngine* deviceObject = device.get();
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"the PIM fails its SyncDone",
         [&] {
             pimSink->SetAnswer("SyncDone", SinkAnswer{E_FAIL, 200, false});
         }},
        {"the device client is gone while the PIM receives its adds",
         [&] {
             pimSink->SetHook([&](const SinkCall& call) {
                 if (call.method == "Add") {
                     deviceObject->OnClientGone();
                 }
             });
         }},
        {"the PIM's SyncDone cannot be passed on to the device",
         [&] {
             deviceSink->SetAnswer("SyncDone", SinkAnswer{RPC_E_DISCONNECTED, 200, false});
             pimSink->SetHook([&](const SinkCall& call) {
                 if (call.method == "SyncDone") {
                     int32_t status = 200;
                     pimObject->SyncDone(id, &status);
                 }
             });
         }},
    };
    for (const auto& [what, breakOff] : cases) {
        SCOPED_TRACE(what);
        db.Exec("UPDATE SYNCSETTINGS SET Value = '0' WHERE Name = 'Contact.ForceFullSync'");
        db.Exec("UPDATE SYNCINFO SET LastSync = 'A1'");
        db.Exec("DELETE FROM PIMDATARECORD");
        breakOff();
        EXPECT_EQ(E_FAIL, RunSession());
        pimSink->SetHook(nullptr);
        pimSink->SetAnswer("SyncDone", SinkAnswer{});
        deviceSink->SetAnswer("SyncDone", SinkAnswer{});
        EXPECT_EQ(1u, pimSink->Count("Add")) << "the send phase had begun";
        EXPECT_EQ("1", Setting("Contact.ForceFullSync"));
        EXPECT_EQ("1", Setting("PendingForcedFullSync"));
        EXPECT_EQ("A1", LastAnchor());
        device->AbortSync(id, 200);
        pimSink->ClearCalls();
        // The device asks for a fast sync again: the engine answers with a slow one.
        const SyncReqResult next = SyncReq(0, 101, u"200", u"A1", u"A2");
        EXPECT_EQ(508, next.status);
        EXPECT_EQ(Text(u"201"), next.syncType);
        device->AbortSync(next.sessionId, 200);
        pimSink->ClearCalls();
    }
}

TEST_F(SendPhaseRecoveryTest, AProvisionalLuidNeverConfirmedIsNoDeletion) {
    // A good session adds the device's contact to the PIM and one PIM contact to the device;
    // neither side confirms the LUID the engine gave the item it received.
    pimSink->SetReport(XCARD, {{ReportedItem::ADD, NamedCard(u"p7", u"Bob")}});
    pimSink->SetEngine(pim);
    ASSERT_EQ(S_OK, RunSession()) << logs.Dump();
    ASSERT_EQ(1u, pimSink->Count("Add"));
    ASSERT_EQ(1u, deviceSink->Count("Add"));
    EXPECT_EQ(1, db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE Status = " +
                          std::to_string(kRowStatusProvisional) + " AND DID = 'dev1'"));
    // A removal reported for either provisional LUID is not taken as a deletion.
    std::unique_ptr<CXObject> gone = CreateXObject(XCARD);
    gone->SetUID(u"d1");
    int32_t status = 0;
    EXPECT_EQ(S_OK, pim->Remove(id, ItemBlob(*gone), &status));
    gone->SetUID(u"60000000");
    EXPECT_EQ(S_OK, device->Remove(id, ItemBlob(*gone), &status));
    CTransactionManager& tm = Session(id)->GetBehaviourMap().Lookup(XCARD)->GetTransactionManager();
    EXPECT_EQ(0, tm.GetRemovedFromPim().GetCount());
    EXPECT_EQ(0, tm.GetRemovedFromDevice().GetCount());
    EXPECT_EQ(2u, logs.Count("was never confirmed by MapLUID"));
    device->AbortSync(id, 200);
    pimSink->SetReport(XCARD, {});

    // The next session is slow, so that content pairs what both sides hold, and its pairs with
    // a provisional LUID are dropped before any item comes in.
    const SyncReqResult next = SyncReq(0, 101, u"200", u"A2", u"A3");
    EXPECT_EQ(508, next.status);
    EXPECT_TRUE(logs.Contains("were never confirmed by MapLUID: XCARD is synchronised slowly"));
    EXPECT_EQ(0, db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE LUID IN ('d1', '60000000')"));
    EXPECT_TRUE(logs.Contains("pair(s) of XCARD whose added item was never confirmed by MapLUID"));
}

}  // namespace
}  // namespace halyard::testing

namespace halyard::testing {
namespace {

TEST_F(SendPhaseRecoveryTest, ADeletionSentInASessionThatBrokeOffIsCarriedIntoTheRecovery) {
    struct Case {
        const char* what;
        bool pimDeleted;   // else the device deleted the contact
        bool removeFails;  // the removal's own call fails (its client died during it), else the
                           // PIM fails its SyncDone
    };
    const Case cases[] = {{"deleted in the PIM, the device kept it", true, false},
                          {"deleted on the device, the PIM kept it", false, false},
                          {"deleted in the PIM, the device died during the removal", true, true},
                          {"deleted on the device, the PIM died during the removal", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db.Exec("DELETE FROM PIMDATARECORD");
        db.Exec("DELETE FROM SERVERDATARECORD");
        db.Exec("UPDATE SYNCSETTINGS SET Value = '0' WHERE Name = 'Contact.ForceFullSync'");
        db.Exec("UPDATE SYNCINFO SET LastSync = 'A1'");
        AddMapping("dev1", XCARD, "d1", "g1");
        AddMapping("PIM-NAME", XCARD, "p1", "g1");
        pimSink->SetDeviceName(u"PIM-NAME");

        // Session 1 sends the deletion, then the PIM fails its SyncDone.
        SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2");
        ASSERT_EQ(200, r.status);
        int32_t status = 0;
        std::unique_ptr<CXObject> gone = CreateXObject(XCARD);
        gone->SetUID(c.pimDeleted ? u"p1" : u"d1");
        ASSERT_EQ(S_OK,
                  (c.pimDeleted ? pim : device)->Remove(r.sessionId, ItemBlob(*gone), &status));
        status = 200;
        ASSERT_EQ(S_OK, device->DoSync(r.sessionId, 101, &status));
        ASSERT_EQ(S_OK, pim->DoSync(r.sessionId, XCARD, &status));
        const std::shared_ptr<ScriptedSink>& failing =
            c.removeFails ? (c.pimDeleted ? deviceSink : pimSink) : pimSink;
        const char* failingCall = c.removeFails ? "Remove" : "SyncDone";
        failing->SetAnswer(failingCall, SinkAnswer{E_FAIL, 200, false});
        EXPECT_EQ(E_FAIL, device->SyncDone(r.sessionId, &status));
        failing->SetAnswer(failingCall, SinkAnswer{});
        EXPECT_EQ(1u, (c.pimDeleted ? deviceSink : pimSink)->Count("Remove"));
        EXPECT_EQ(1, db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE Status = 3 AND LUID = '" +
                              std::string(c.pimDeleted ? "d1" : "p1") + "'"))
            << "the pair stays, its removal marked as sent";
        device->AbortSync(r.sessionId, 200);
        pimSink->ClearCalls();
        deviceSink->ClearCalls();

        // The recovery is slow; the side whose store did not keep the session still holds the
        // contact and reports it. It is removed from that side again, not copied back.
        r = SyncReq(0, 101, u"200", u"A1", u"A2");
        ASSERT_EQ(508, r.status);
        ASSERT_EQ(S_OK,
                  (c.pimDeleted ? device : pim)
                      ->Add(r.sessionId, NamedCard(c.pimDeleted ? u"d1" : u"p1", u"Ann"), &status));
        status = 200;
        ASSERT_EQ(S_OK, device->DoSync(r.sessionId, 101, &status));
        ASSERT_EQ(S_OK, pim->DoSync(r.sessionId, XCARD, &status));
        ASSERT_EQ(S_OK, device->SyncDone(r.sessionId, &status)) << logs.Dump();
        const std::shared_ptr<ScriptedSink>& holder = c.pimDeleted ? deviceSink : pimSink;
        const std::shared_ptr<ScriptedSink>& deleter = c.pimDeleted ? pimSink : deviceSink;
        ASSERT_EQ(1u, holder->Count("Remove"));
        EXPECT_EQ(Text(c.pimDeleted ? u"d1" : u"p1"), holder->CallsOf("Remove")[0].text);
        EXPECT_EQ(0u, deleter->Count("Add"));
        EXPECT_TRUE(logs.Contains("is still there: it is removed again"));
        // The session ended well. The PIM stored it before it answered SyncDone: a removal sent
        // to the PIM is forgotten. The device stores after SyncDone: a removal sent to it stays
        // until its next session, which forgets it when it is fast.
        EXPECT_EQ(c.pimDeleted ? 2 : 0, db.Count("SELECT COUNT(*) FROM PIMDATARECORD"));
        EXPECT_EQ(c.pimDeleted ? 1 : 0,
                  db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE LUID = 'd1' AND Status = " +
                           std::to_string(kRowStatusRemovalUnconfirmed)));
        device->AbortSync(r.sessionId, 200);
        r = SyncReq(0, 101, u"200", u"A2", u"A3");
        ASSERT_EQ(200, r.status);
        EXPECT_EQ(0, db.Count("SELECT COUNT(*) FROM PIMDATARECORD"));
        device->AbortSync(r.sessionId, 200);
        pimSink->ClearCalls();
        deviceSink->ClearCalls();
    }
}

}  // namespace
}  // namespace halyard::testing

namespace halyard::testing {
namespace {

// The database as the service leaves it when it dies at a given moment: the committed state
// (no transaction is open while a client is called), copied aside and later put back.
class DatabaseSnapshots {
public:
    explicit DatabaseSnapshots(TestDatabase& db) : m_db(db) {}
    void Take(const std::string& name) {
        const std::string path = m_db.Folder() + "/crash-" + std::to_string(m_names.size()) + ".db";
        m_db.Exec("VACUUM INTO '" + path + "'");
        m_names.push_back(name);
        m_paths.push_back(path);
    }
    size_t Count() const { return m_names.size(); }
    const std::string& Name(size_t i) const { return m_names[i]; }
    void Restore(size_t i) const {
        std::string sql = "ATTACH DATABASE '" + m_paths[i] + "' AS crash;";
        for (const char* table : {"SYNCINFO", "SERVERDATARECORD", "PIMDATARECORD",
                                  "DEVICEDATARECORD", "RECURRENCYMAPPING", "DEVICEINFO",
                                  "SYNCSETTINGS", "PIMSETTINGS"}) {
            sql += std::string("DELETE FROM main.") + table + "; INSERT INTO main." + table +
                   " SELECT * FROM crash." + table + ";";
        }
        m_db.Exec(sql + "DETACH DATABASE crash;");
    }

private:
    TestDatabase& m_db;
    std::vector<std::string> m_names;
    std::vector<std::string> m_paths;
};

TEST_F(SendPhaseRecoveryTest, APimDeletionSurvivesADeathOfTheServiceOrTheDeviceAtAnyPointOfSyncDone) {
    // Session 1: the PIM deletes p1 (paired with d1), the device updates d2 (paired with p2),
    // whose merge onto the PIM's copy asks the PIM for it before anything is sent.
    AddMapping("dev1", XCARD, "d1", "g1");
    AddMapping("PIM-NAME", XCARD, "p1", "g1");
    AddMapping("dev1", XCARD, "d2", "g2");
    AddMapping("PIM-NAME", XCARD, "p2", "g2");
    pimSink->SetDeviceName(u"PIM-NAME");
    std::unique_ptr<CXObject> p2 = CreateXObject(XCARD);
    p2->SetUID(u"p2");
    p2->AddValue(1004, u"Bob");
    pimSink->SetItem(u"p2", *p2);

    DatabaseSnapshots crashes(db);
    bool inSyncDone = false;
    int32_t first = 0;
    auto snapshot = [&](const char* side) {
        return [&, side](const SinkCall& call) {
            if (inSyncDone && call.sessionId == first) {
                crashes.Take(std::string("at the ") + side + "'s " + call.method);
            }
        };
    };
    pimSink->SetHook(snapshot("PIM"));
    deviceSink->SetHook(snapshot("device"));
    SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2");
    ASSERT_EQ(200, r.status);
    first = r.sessionId;
    int32_t status = 0;
    std::unique_ptr<CXObject> gone = CreateXObject(XCARD);
    gone->SetUID(u"p1");
    ASSERT_EQ(S_OK, pim->Remove(first, ItemBlob(*gone), &status));
    ASSERT_EQ(S_OK, device->Update(first, NamedCard(u"d2", u"Bobby"), &status));
    status = 200;
    ASSERT_EQ(S_OK, device->DoSync(first, 101, &status));
    ASSERT_EQ(S_OK, pim->DoSync(first, XCARD, &status));
    inSyncDone = true;
    ASSERT_EQ(S_OK, device->SyncDone(first, &status)) << logs.Dump();
    inSyncDone = false;
    pimSink->SetHook(nullptr);
    deviceSink->SetHook(nullptr);
    ASSERT_EQ(1u, deviceSink->Count("Remove"));
    ASSERT_GE(crashes.Count(), 3u);
    EXPECT_EQ("at the PIM's Get", crashes.Name(0)) << "the merge's call comes before the sends";
    // The device client dies after it answered SyncDone, before it stored the session (while
    // it confirms the LUIDs of its adds): the session ended well for the engine.
    crashes.Take("after SyncDone, before the device stored the session");
    device->AbortSync(first, 200);

    for (size_t i = 0; i < crashes.Count(); ++i) {
        SCOPED_TRACE(crashes.Name(i));
        crashes.Restore(i);
        pimSink->ClearCalls();
        deviceSink->ClearCalls();
        // The recovery: the device never stored session 1 and presents its old anchor; the PIM
        // stored it only once it answered SyncDone. A fast recovery sees the same changes
        // again; a slow one sees everything each side holds.
        const bool pimStored = i + 1 == crashes.Count();
        r = SyncReq(0, 101, u"200", u"A1", u"A2");
        ASSERT_TRUE(r.status == 200 || r.status == 508) << r.status;
        const bool slow = r.status == 508;
        EXPECT_TRUE(slow || !pimStored) << "a fast recovery after the PIM stored the session";
        if (slow) {
            ASSERT_EQ(S_OK, device->Add(r.sessionId, NamedCard(u"d1", u"Ann"), &status));
            ASSERT_EQ(S_OK, device->Add(r.sessionId, NamedCard(u"d2", u"Bobby"), &status));
            ASSERT_EQ(S_OK, pim->Add(r.sessionId, NamedCard(u"p2", pimStored ? u"Bobby" : u"Bob"),
                                     &status));
        } else {
            ASSERT_EQ(S_OK, device->Update(r.sessionId, NamedCard(u"d2", u"Bobby"), &status));
            ASSERT_EQ(S_OK, pim->Remove(r.sessionId, ItemBlob(*gone), &status));
        }
        status = 200;
        ASSERT_EQ(S_OK, device->DoSync(r.sessionId, 101, &status));
        ASSERT_EQ(S_OK, pim->DoSync(r.sessionId, XCARD, &status));
        ASSERT_EQ(S_OK, device->SyncDone(r.sessionId, &status)) << logs.Dump();
        // The deletion reaches the device again and is not copied back to the PIM.
        const std::vector<SinkCall> removes = deviceSink->CallsOf("Remove");
        EXPECT_EQ(1u, removes.size());
        EXPECT_TRUE(!removes.empty() && removes[0].text == Text(u"d1"));
        for (const SinkCall& add : pimSink->CallsOf("Add")) {
            std::unique_ptr<CXObject> item;
            ASSERT_TRUE(UndoSerialize(item, add.blob));
            Text given;
            item->GetValue(1004, given, 0);
            EXPECT_NE(Text(u"Ann"), given) << "the deleted contact was copied back to the PIM";
        }
        device->AbortSync(r.sessionId, 200);
    }
}

}  // namespace
}  // namespace halyard::testing
