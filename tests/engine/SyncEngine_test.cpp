/*
 * Checks the calls that clients make on an engine object: who gets a session, who may act in it,
 * and what comes back for bad arguments. The fixture supplies a device object and a PIM object,
 * each with a scripted sink that records the engine's call-outs. A typical test stores settings
 * with AddDevice, opens a session with SyncReq, and then checks results, log lines, sinks and
 * database. Results come in two ways, the HRESULT and a status behind a pointer, and they are
 * checked apart because S_OK can come with a refusing status such as 503. The session registry is
 * shared by the objects, so one client's session must end before another device can open its own.
 */
#include "engine/SyncEngine.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "EngineFixture.h"

namespace halyard::testing {
namespace {

// Contacts are switched on and a full sync is not forced, so the anchors and the type the client
// asks for decide between fast and slow.
const std::vector<std::pair<std::string, std::string>> kContacts = {{"SyncContacts", "1"},
                                                                    {"Contact.ForceFullSync", "0"}};

using FrontObjectTest = EngineFixture;

// Session 1 belongs to `device`; `other` asks twice while it is open and once after it has ended.
// A busy answer is S_OK with status 503, so a caller that looks at the HRESULT alone would take it
// for a success.
TEST_F(FrontObjectTest, OneSessionAtATimeAnotherClientIsAskedToRetryLater) {
    AddDevice(kContacts);
    AddDevice(kContacts, "dev2");
    const SyncReqResult first = SyncReq(0, 101);
    EXPECT_EQ(S_OK, first.hr);
    EXPECT_EQ(1, first.sessionId);

    // A second device client while session 1 is open, with another DID or the same one: status
    // 503, and nothing changes (no session, no role, no call-out, no database write).
    auto otherSink = std::make_shared<ScriptedSink>();
    std::shared_ptr<ISyncEngine> other = NewClient(otherSink);
    for (const Text& did : {Text(u"dev2"), Text(u"dev1")}) {
        SCOPED_TRACE(ToUtf8(did));
        pimSink->ClearCalls();
        // The dumps before and after are compared as a whole, so the test need not know which
        // table a refused call might touch.
        const std::string before = db.Dump();
        // 77 is not the id of a session. It comes back unchanged, as does the sync type 200, so
        // the client can repeat its request with the values it already holds.
        const SyncReqResult busy = SyncReq(77, 101, u"200", u"A1", u"A2", other.get(), did);
        EXPECT_EQ(S_OK, busy.hr);
        EXPECT_EQ(503, busy.status);
        EXPECT_EQ(77, busy.sessionId);
        EXPECT_EQ(Text(u"200"), busy.syncType);
        EXPECT_FALSE(std::static_pointer_cast<CSyncEngine>(other)->IsDeviceRole());
        EXPECT_EQ(1, CSyncSessionRegistry::Peek()->GetSessionCount());
        EXPECT_TRUE(pimSink->Calls().empty());
        EXPECT_TRUE(otherSink->Calls().empty());
        EXPECT_EQ(before, db.Dump());
    }
    EXPECT_TRUE(logs.Contains("refused with status 503 (busy, retry later): session 1 is open"));

    // The same object again with the id it got: the device's SyncReq runs again.
    pimSink->ClearCalls();
    // Naming its own open session gets the device past the busy check. Contacts are one item type,
    // which makes four call-outs; the calendar database with its two types makes eight.
    const SyncReqResult again = SyncReq(1, 101);
    EXPECT_EQ(S_OK, again.hr);
    EXPECT_EQ(1, again.sessionId);
    EXPECT_EQ(
        (std::vector<std::string>{"AddDeviceId", "SyncReq", "GetDeviceName", "GetCapabilities"}),
        pimSink->Methods());
    EXPECT_EQ(1, pimSink->Calls()[0].sessionId);
    EXPECT_EQ(Text(u"dev1"), pimSink->Calls()[0].text);

    // Once session 1 has ended, the retry opens session 2 with the same PIM.
    EXPECT_EQ(S_OK, device->AbortSync(1, 200));
    pimSink->ClearCalls();
    // 77 was not given out before, so the request opens a new session with the next id, 2. The id
    // of a session that has ended is refused with status 500 instead, as
    // ADeviceGoingOnWithASessionThatEndedMeanwhileIsRefused shows.
    const SyncReqResult retry = SyncReq(77, 101, u"200", u"A1", u"A2", other.get(), u"dev2");
    EXPECT_EQ(S_OK, retry.hr);
    EXPECT_EQ(2, retry.sessionId);
    EXPECT_TRUE(std::static_pointer_cast<CSyncEngine>(other)->IsDeviceRole());
    ASSERT_FALSE(pimSink->Calls().empty());
    EXPECT_EQ(Text(u"dev2"), pimSink->Calls()[0].text);
    // The device role goes to the object that asked for the sync; serving two sessions as the PIM
    // does not give it to this one.
    EXPECT_FALSE(std::static_pointer_cast<CSyncEngine>(pim)->IsDeviceRole());
}

// A sync controller locator whose lookup runs `during` first: the lookup waits for the bus,
// and other clients' calls come in meanwhile.
struct ReenteringLocator : ISyncControllerLocator {
    std::function<void()> during;
    std::shared_ptr<ISyncControllerDevice> GetDevice(const Text&) override {
        // The function is moved out before it runs and `during` is emptied, since a moved-from
        // std::function holds an unspecified value. A lookup made from inside the call, or a later
        // one, then runs nothing until a test arms it again.
        if (std::function<void()> once = std::move(during)) {
            during = nullptr;
            once();
        }
        return nullptr;
    }
};

// Each case makes dev2 ask from inside the outer call, at a moment when the change of sessions is
// half done. The cases build on each other and must keep their order: the first opens a session,
// the second starts over with id 0, the third ends the session by releasing the device object.
TEST_F(FrontObjectTest, NoSecondSessionStartsWhileOneIsBeingOpenedOrEnded) {
    AddDevice(kContacts);
    AddDevice(kContacts, "dev2");
    auto otherSink = std::make_shared<ScriptedSink>();
    std::shared_ptr<ISyncEngine> other = NewClient(otherSink);
    SyncReqResult nested;
    auto otherAsks = [&] {
        nested = SyncReq(0, 101, u"200", u"A1", u"A2", other.get(), u"dev2");
    };
    auto locator = std::make_shared<ReenteringLocator>();
    SetSyncControllerLocator(locator);
    struct Case {
        const char* what;
        std::function<void()> arrange;  // makes `otherAsks` run at the moment in question
        std::function<void()> act;
    };
    // Ends up with the id of the second case's session, the last one opened in the loop; the third
    // case opens none.
    int32_t open = 0;
    const Case cases[] = {
        {"while the device's first SyncReq creates its session",
         [&] { locator->during = otherAsks; },
         [&] { open = SyncReq(0, 101).sessionId; }},
        {"while a session that its device client starts over is ended and the PIM told",
         [&] {
             // Starting over with id 0 ends the device's open session first. The SyncDone sent to
             // the PIM falls between the end of the old session and the opening of the new one.
             pimSink->SetHook([&](const SinkCall& call) {
                 if (call.method == "SyncDone") {
                     otherAsks();
                 }
             });
         },
         [&] { open = SyncReq(0, 101).sessionId; }},
        {"while a session whose device client is gone is ended and the PIM told",
         [&] {
             pimSink->SetHook([&](const SinkCall& call) {
                 if (call.method == "SyncDone") {
                     otherAsks();
                 }
             });
         },
         [&] { device.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that the 503 of the previous case cannot stand in for a nested request that
        // did not run.
        nested = SyncReqResult();
        c.arrange();
        c.act();
        // The hook would run `otherAsks` again at a later SyncDone, so it is taken off before the
        // results are checked.
        pimSink->SetHook(nullptr);
        EXPECT_EQ(S_OK, nested.hr);
        EXPECT_EQ(503, nested.status) << "the other device is asked to retry";
        EXPECT_EQ(0, nested.sessionId);
        EXPECT_FALSE(std::static_pointer_cast<CSyncEngine>(other)->IsDeviceRole());
        for (const SinkCall& call : pimSink->Calls()) {
            EXPECT_NE(Text(u"dev2"), call.text) << "the PIM heard of the other device";
        }
        // One session is open after each of the first two cases and none after the third, hence an
        // upper bound and not an exact count.
        EXPECT_LE(CSyncSessionRegistry::Peek()->GetSessionCount(), 1);
        pimSink->ClearCalls();
    }
    EXPECT_TRUE(logs.Contains("SyncReq of device dev2 refused with status 503 (busy, retry "
                              "later): a session is being opened or ended"));

    // Once the change is over the other device's retry opens its session.
    const SyncReqResult retry = SyncReq(0, 101, u"200", u"A1", u"A2", other.get(), u"dev2");
    EXPECT_EQ(S_OK, retry.hr);
    EXPECT_NE(503, retry.status);
    // Refused requests use up no id: dev2 was turned away three times and still gets the number
    // right after `open`.
    EXPECT_EQ(open + 1, retry.sessionId);
    ASSERT_FALSE(pimSink->Calls().empty());
    EXPECT_EQ(Text(u"dev2"), pimSink->Calls()[0].text);
}

// Releasing the PIM's object ends session 1. The newly attached PIM must not be given the rest of
// a sync whose first part went to another client, so the device has to learn that its session is
// gone.
TEST_F(FrontObjectTest, ADeviceGoingOnWithASessionThatEndedMeanwhileIsRefused) {
    AddDevice({{"SyncContacts", "1"}, {"SyncCalendar", "1"}, {"SyncTodo", "1"}});
    const SyncReqResult contacts = SyncReq(0, 101);
    ASSERT_EQ(S_OK, contacts.hr);
    // The engine ends the session (here: its PIM is gone) while the device still works on it.
    pim.reset();
    auto newPimSink = std::make_shared<ScriptedSink>();
    std::shared_ptr<ISyncEngine> newPim = NewClient(newPimSink);
    // The device's request for its next database names the ended session: no new session with
    // that database alone, which would leave the device's contacts changes behind unnoticed.
    const SyncReqResult calendar = SyncReq(contacts.sessionId, 102);
    EXPECT_EQ(E_FAIL, calendar.hr);
    EXPECT_EQ(500, calendar.status);
    EXPECT_EQ(contacts.sessionId, calendar.sessionId);
    // The refusal opens nothing, so the new request further down gets the next id, 2, when the
    // ended session had 1.
    EXPECT_EQ(0, CSyncSessionRegistry::Peek()->GetSessionCount());
    EXPECT_TRUE(newPimSink->Calls().empty());
    EXPECT_TRUE(logs.Contains("names session 1, which has ended: refused with status 500"));
    // A new session starts with id 0.
    const SyncReqResult fresh = SyncReq(0, 101);
    EXPECT_EQ(S_OK, fresh.hr);
    EXPECT_EQ(contacts.sessionId + 1, fresh.sessionId);
    EXPECT_EQ(4u, newPimSink->Calls().size());
}

// The PIM is picked by its attachment, not by mere existence or by who attached last: `pim` was
// there first and keeps the part. `other` lives for one pass of the loop, so the two cases do not
// meet.
TEST_F(FrontObjectTest, OnlyThePimConnectorIsThePimWhileItIsAttached) {
    AddDevice(kContacts);
    struct Case {
        const char* what;
        bool advise;
    };
    const Case cases[] = {
        {"an object that merely exists", false},
        {"an object that advised its sink after the PIM connector", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto otherSink = std::make_shared<ScriptedSink>();
        std::shared_ptr<ISyncEngine> other = CreateSyncEngineObject();
        uint32_t cookie = 0;
        if (c.advise) {
            ASSERT_EQ(S_OK, other->Advise(otherSink, &cookie));
        }
        pimSink->ClearCalls();
        const SyncReqResult r = SyncReq(0, 101);
        EXPECT_EQ(S_OK, r.hr);
        EXPECT_EQ(4u, pimSink->Calls().size());
        EXPECT_TRUE(otherSink->Calls().empty());
        // Without this the next pass would start the session over, and the SyncDone sent to the
        // PIM would come on top of the four calls counted above.
        EXPECT_EQ(S_OK, device->AbortSync(r.sessionId, 200));
    }
}

// An exception from a client's sink must not leave SyncReq: it is caught, logged with its text and
// turned into E_UNEXPECTED.
TEST_F(FrontObjectTest, ASinkThatThrowsGetsAnUnexpectedResultAndTheEngineGoesOn) {
    AddDevice(kContacts);
    bool thrown = false;
    pimSink->SetHook([&](const SinkCall& call) {
        // Throws once; the later SyncReq has to go through the same call-out without failing.
        if (call.method == "AddDeviceId" && !thrown) {
            thrown = true;
            throw std::runtime_error("sink broke");
        }
    });
    const SyncReqResult broken = SyncReq(0, 101);
    EXPECT_EQ(E_UNEXPECTED, broken.hr);
    EXPECT_TRUE(logs.Contains("SyncReq: Exception: sink broke"));

    // The session the call opened is still known and can be aborted; the next one works.
    ASSERT_NE(nullptr, Session(broken.sessionId));
    EXPECT_EQ(S_OK, device->AbortSync(broken.sessionId, 200));
    const SyncReqResult next = SyncReq(0, 101);
    EXPECT_EQ(S_OK, next.hr);
    EXPECT_EQ(508, next.status);  // a first sync asked as fast: the engine demands a slow one
}

// A SyncReq from the PIM's object leaves its in/out parameters as they were, so the odd sync type
// and the status 0 come back, and neither sink hears of it.
TEST_F(FrontObjectTest, PimSyncReqOnOpenSessionIsNotImplemented) {
    AddDevice(kContacts);
    const SyncReqResult opened = SyncReq(0, 101);
    ASSERT_EQ(S_OK, opened.hr);
    pimSink->ClearCalls();
    SyncReqResult r = SyncReq(opened.sessionId, 101, u"custom text", u"A1", u"A2", pim.get());
    EXPECT_EQ(E_NOTIMPL, r.hr);
    EXPECT_EQ(opened.sessionId, r.sessionId);
    EXPECT_EQ(Text(u"custom text"), r.syncType);
    EXPECT_EQ(0, r.status);  // as the caller set it
    EXPECT_TRUE(pimSink->Calls().empty());
    EXPECT_TRUE(deviceSink->Calls().empty());
}

// No session is opened here, so id 9 is unknown. Running the methods on both objects shows that
// the answer does not depend on which client asks.
TEST_F(FrontObjectTest, UnknownSessionIdFailsEveryMethodAndLeavesStatus) {
    const Blob blob = Card(u"1");
    struct Case {
        const char* name;
        std::function<HRESULT(ISyncEngine&, int32_t*)> call;
    };
    const Case cases[] = {
        {"Add", [&](ISyncEngine& e, int32_t* s) { return e.Add(9, blob, s); }},
        {"Update", [&](ISyncEngine& e, int32_t* s) { return e.Update(9, blob, s); }},
        {"Remove", [&](ISyncEngine& e, int32_t* s) { return e.Remove(9, blob, s); }},
        {"FailedItem", [&](ISyncEngine& e, int32_t* s) { return e.FailedItem(9, blob, s); }},
        {"DoSync", [&](ISyncEngine& e, int32_t* s) { return e.DoSync(9, 101, s); }},
        {"MapLUID",
         [&](ISyncEngine& e, int32_t* s) { return e.MapLUID(9, u"dev1", 1, u"a", u"b", s); }},
        {"SyncDone", [&](ISyncEngine& e, int32_t* s) { return e.SyncDone(9, s); }},
        {"AbortSync", [&](ISyncEngine& e, int32_t*) { return e.AbortSync(9, 200); }},
    };
    for (ISyncEngine* object : {device.get(), pim.get()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A value put in beforehand, so that a write to the status shows. AbortSync has no
            // status parameter, so for it this check holds by itself.
            int32_t status = 4711;
            EXPECT_EQ(E_FAIL, c.call(*object, &status));
            EXPECT_EQ(4711, status);
        }
    }
    EXPECT_TRUE(pimSink->Calls().empty());
    EXPECT_TRUE(deviceSink->Calls().empty());
}

// An unknown id gives E_FAIL, but a session of other clients gives E_ACCESSDENIED. Taking part is
// a matter of the one session: `device` was the device client of the former session and is refused
// in this one.
TEST_F(FrontObjectTest, OnlyTheTwoClientsOfASessionMayActOnIt) {
    AddDevice(kContacts);
    // The device object's first session is over; a second device object opens the session
    // under test; a third object never opened one.
    const SyncReqResult former = SyncReq(0, 101);
    ASSERT_EQ(S_OK, former.hr);
    ASSERT_EQ(S_OK, device->AbortSync(former.sessionId, 200));
    auto nextDeviceSink = std::make_shared<ScriptedSink>();
    std::shared_ptr<ISyncEngine> nextDevice = NewClient(nextDeviceSink);
    const SyncReqResult opened = SyncReq(0, 101, u"200", u"A1", u"A2", nextDevice.get());
    ASSERT_EQ(S_OK, opened.hr);
    const int32_t id = opened.sessionId;
    auto strangerSink = std::make_shared<ScriptedSink>();
    std::shared_ptr<ISyncEngine> stranger = NewClient(strangerSink);
    pimSink->ClearCalls();
    nextDeviceSink->ClearCalls();

    const Blob blob = Card(u"x1");
    struct Case {
        const char* name;
        std::function<HRESULT(ISyncEngine&, int32_t*)> call;
    };
    const Case cases[] = {
        {"Add", [&](ISyncEngine& e, int32_t* s) { return e.Add(id, blob, s); }},
        {"Update", [&](ISyncEngine& e, int32_t* s) { return e.Update(id, blob, s); }},
        {"Remove", [&](ISyncEngine& e, int32_t* s) { return e.Remove(id, blob, s); }},
        {"FailedItem", [&](ISyncEngine& e, int32_t* s) { return e.FailedItem(id, blob, s); }},
        {"DoSync", [&](ISyncEngine& e, int32_t* s) { return e.DoSync(id, 101, s); }},
        {"MapLUID",
         [&](ISyncEngine& e, int32_t* s) { return e.MapLUID(id, u"dev1", 1, u"a", u"b", s); }},
        {"SyncDone", [&](ISyncEngine& e, int32_t* s) { return e.SyncDone(id, s); }},
        {"AbortSync", [&](ISyncEngine& e, int32_t*) { return e.AbortSync(id, 200); }},
        {"SyncReq",
         [&](ISyncEngine& e, int32_t* s) {
             // SyncReq takes the id and the sync type as in/out parameters, so each call gets
             // fresh copies. Naming the open session's id brings E_ACCESSDENIED here, whereas a
             // device that asks with 0 or 77 while a session is open gets S_OK with status 503.
             int32_t sessionId = id;
             Text syncType = u"201";
             return e.SyncReq(&sessionId, u"dev1", u"", u"A3", 101, &syncType, u"", s);
         }},
    };
    for (ISyncEngine* object : {device.get(), stranger.get()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(object == stranger.get() ? "stranger " : "former device ") +
                         c.name);
            int32_t status = 4711;
            EXPECT_EQ(E_ACCESSDENIED, c.call(*object, &status));
            EXPECT_EQ(4711, status);
            EXPECT_TRUE(logs.Contains(std::string(c.name) +
                                      ": the calling object takes no part "
                                      "in session " +
                                      std::to_string(id) + ". Access denied."));
        }
    }
    EXPECT_TRUE(pimSink->Calls().empty());
    EXPECT_TRUE(nextDeviceSink->Calls().empty());
    EXPECT_TRUE(strangerSink->Calls().empty());

    // The session goes on with its own two clients.
    ASSERT_NE(nullptr, Session(id));
    CSyncBehaviour* behaviour = Session(id)->GetBehaviourMap().Lookup(XCARD);
    ASSERT_NE(nullptr, behaviour);
    // The refused Add, Update and Remove calls must have left no items behind; the two Add calls
    // below then bring the count to 2.
    EXPECT_EQ(0, behaviour->GetTransactionManager().GetAllItems().GetCount());
    int32_t status = 0;
    // An accepted Add answers 201 to the device and 200 to the PIM.
    EXPECT_EQ(S_OK, nextDevice->Add(id, Card(u"d1"), &status));
    EXPECT_EQ(201, status);
    EXPECT_EQ(S_OK, pim->Add(id, Card(u"p1"), &status));
    EXPECT_EQ(200, status);
    EXPECT_EQ(2, behaviour->GetTransactionManager().GetAllItems().GetCount());
    EXPECT_EQ(S_OK, nextDevice->AbortSync(id, 200));
}

TEST_F(FrontObjectTest, CorruptBlobFailsWithStatusLeftAndSessionUntouched) {
    AddDevice(kContacts);
    const SyncReqResult opened = SyncReq(0, 101);
    ASSERT_EQ(S_OK, opened.hr);
    Blob truncated = Card(u"1");
    truncated.resize(truncated.size() / 2);
    // Three ways to be unreadable: no bytes at all, a few bytes that form no item, and a real item
    // cut in half.
    const Blob blobs[] = {Blob{}, Blob{0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, truncated};
    for (const Blob& blob : blobs) {
        SCOPED_TRACE(blob.size());
        for (ISyncEngine* object : {device.get(), pim.get()}) {
            int32_t status = 4711;
            EXPECT_EQ(E_FAIL, object->Add(opened.sessionId, blob, &status));
            EXPECT_EQ(E_FAIL, object->Update(opened.sessionId, blob, &status));
            EXPECT_EQ(E_FAIL, object->Remove(opened.sessionId, blob, &status));
            EXPECT_EQ(E_FAIL, object->FailedItem(opened.sessionId, blob, &status));
            EXPECT_EQ(4711, status);
        }
    }
    CSyncBehaviour* behaviour = Session(opened.sessionId)->GetBehaviourMap().Lookup(XCARD);
    ASSERT_NE(nullptr, behaviour);
    // A blob that cannot be read must fail before anything is queued, or the session would go on
    // to synchronise a broken item.
    EXPECT_EQ(0, behaviour->GetTransactionManager().GetAllItems().GetCount());
}

TEST_F(FrontObjectTest, ItemsCarryTheirOriginAndReachTheirBehaviour) {
    AddDevice(kContacts);
    const SyncReqResult opened = SyncReq(0, 101);
    ASSERT_EQ(S_OK, opened.hr);
    int32_t status = 0;
    EXPECT_EQ(S_OK, device->Add(opened.sessionId, Card(u"d1"), &status));
    EXPECT_EQ(201, status);
    EXPECT_EQ(S_OK, pim->Add(opened.sessionId, Card(u"p1"), &status));
    EXPECT_EQ(200, status);
    EXPECT_EQ(S_OK, device->Remove(opened.sessionId, Card(u"d2"), &status));
    EXPECT_EQ(200, status);
    EXPECT_TRUE(logs.Contains("Remove invoked.", "engine.syncengine"));
    EXPECT_TRUE(logs.Contains("Remove exits.", "engine.syncengine"));
    CTransactionManager& tm =
        Session(opened.sessionId)->GetBehaviourMap().Lookup(XCARD)->GetTransactionManager();
    // Add files an item under the lists named Updated, while Remove has lists of its own. The
    // contacts d1, p1 and d2 therefore give one entry in each of three lists.
    ASSERT_EQ(1, tm.GetUpdatedFromDevice().GetCount());
    EXPECT_EQ(XORIGIN_DEVICE, tm.GetUpdatedFromDevice().GetAt(0)->GetOrigin());
    ASSERT_EQ(1, tm.GetUpdatedFromPim_Luid().GetCount());
    EXPECT_EQ(XORIGIN_PIM, tm.GetUpdatedFromPim_Luid().GetAt(0)->GetOrigin());
    EXPECT_EQ(1, tm.GetRemovedFromDevice().GetCount());
    EXPECT_TRUE(
        logs.Contains("Trying to add XCARD with DeviceLuid=d1 from device. XObject content: "));

    // A type without a behaviour in this session: accepted and freed (the sanitizer build
    // reports a leak otherwise).
    std::unique_ptr<CXObject> note = CreateXObject(XNOTE);
    EXPECT_EQ(S_OK, device->Add(opened.sessionId, ItemBlob(*note), &status));
    EXPECT_EQ(201, status);
    EXPECT_EQ(S_OK, pim->FailedItem(opened.sessionId, ItemBlob(*note), &status));
    // Still the three contacts: neither the note's Add nor its FailedItem reached this manager,
    // though both returned S_OK.
    EXPECT_EQ(3, tm.GetAllItems().GetCount());
}

TEST_F(FrontObjectTest, AbortSyncRemovesTheSession) {
    AddDevice(kContacts);
    const SyncReqResult opened = SyncReq(0, 101);
    ASSERT_EQ(S_OK, opened.hr);
    EXPECT_EQ(S_OK, device->AbortSync(opened.sessionId, 200));
    EXPECT_EQ(nullptr, Session(opened.sessionId));
    int32_t status = 5;
    // An ended session is treated like one that was never opened: E_FAIL, with the status left at
    // 5. The second abort fails likewise, so S_OK from AbortSync means that this very call ended
    // the session.
    EXPECT_EQ(E_FAIL, device->DoSync(opened.sessionId, -1, &status));
    EXPECT_EQ(E_FAIL, device->AbortSync(opened.sessionId, 200));
    EXPECT_EQ(5, status);

    // The PIM's abort passes SyncDone on to the PIM with the given status.
    const SyncReqResult second = SyncReq(0, 101);
    // Ids go on counting after an abort, so a late call that still names session 1 cannot reach
    // session 2.
    ASSERT_EQ(2, second.sessionId);
    pimSink->ClearCalls();
    EXPECT_EQ(S_OK, pim->AbortSync(second.sessionId, 417));
    ASSERT_EQ(1u, pimSink->Count("SyncDone"));
    EXPECT_EQ(417, pimSink->CallsOf("SyncDone")[0].status);
    EXPECT_EQ(nullptr, Session(second.sessionId));
}

// Session 1 does not exist here, yet the answer is E_POINTER and not E_FAIL: the pointers are
// checked before the session is looked up. The first two calls would open session 1 if the check
// came too late, which the last line rules out.
TEST_F(FrontObjectTest, MissingOutParametersAreRefused) {
    int32_t id = 0;
    Text syncType = u"200";
    EXPECT_EQ(E_POINTER, device->SyncReq(&id, u"dev1", u"", u"", 101, &syncType, u"", nullptr));
    EXPECT_EQ(E_POINTER, device->SyncReq(nullptr, u"dev1", u"", u"", 101, &syncType, u"", &id));
    EXPECT_EQ(E_POINTER, device->Add(1, Card(u"1"), nullptr));
    EXPECT_EQ(E_POINTER, device->DoSync(1, 101, nullptr));
    EXPECT_EQ(E_POINTER, device->SyncDone(1, nullptr));
    EXPECT_EQ(E_POINTER, device->MapLUID(1, u"d", 1, u"a", u"b", nullptr));
    EXPECT_EQ(nullptr, Session(1));
}

TEST_F(FrontObjectTest, ConnectionPointAdviseAndUnadvise) {
    auto engine = std::static_pointer_cast<CSyncEngine>(CreateSyncEngineObject());
    uint32_t a = 0;
    uint32_t b = 0;
    auto sink = std::make_shared<ScriptedSink>();
    // A null sink is refused and uses up no cookie, so the next Advise gets 1. Advising one sink
    // twice makes two connections, with cookies 1 and 2, each to be ended on its own.
    EXPECT_EQ(E_POINTER, engine->Advise(nullptr, &a));
    EXPECT_EQ(S_OK, engine->Advise(sink, &a));
    EXPECT_EQ(S_OK, engine->Advise(sink, &b));
    EXPECT_EQ(1u, a);
    EXPECT_EQ(2u, b);
    EXPECT_EQ(2, engine->GetSinkPoint()->GetConnectionCount());
    EXPECT_EQ(S_OK, engine->Unadvise(a));
    // A cookie is good for one Unadvise. The second fails and leaves the other connection alone,
    // so the count stays at 1.
    EXPECT_EQ(E_INVALIDARG, engine->Unadvise(a));
    EXPECT_EQ(1, engine->GetSinkPoint()->GetConnectionCount());
    EXPECT_TRUE(logs.Contains("Attaching ISyncDevice2", "engine.syncengine"));
    // Cookie 2 is still connected here; an object may be released without a matching Unadvise.
    engine.reset();
    EXPECT_TRUE(logs.Contains("Detaching ISyncDevice2", "engine.syncengine"));
}

}  // namespace
}  // namespace halyard::testing
