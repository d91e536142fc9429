/*
 * Checks what a session does from SyncReq through DoSync and the item calls to SyncDone or
 * AbortSync, as both clients and the database see it. The device's SyncReq settles fast or slow
 * sync and calls the PIM for each item type; the PIM's DoSync then fetches the device's data, and
 * the device's DoSync fetches the PIM's. SyncDone runs the filters, tells the PIM and writes
 * anchors and settings. Scripted sinks play both clients: SetAnswer makes a call-out fail, and
 * SetHook runs code in the middle of one. The last tests use hooks to abort or release objects
 * while an outer call is still on the stack, so lifetimes and order matter there.
 */
#include "engine/SyncSession.h"

#include <gtest/gtest.h>

#include <utility>

#include "EngineFixture.h"
#include "infra/Logger.h"
#include "settings/ConflictResolutionSettings.h"
#include "settings/FilterSetting.h"
#include "settings/SyncSessionSettings.h"

namespace halyard::testing {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;
const Settings kContacts = {{"SyncContacts", "1"}, {"Contact.ForceFullSync", "0"}};
// The calendar database, 102, covers two item types, XTODO and XEVENT, each with its own switches.
// Neither is forced to a full sync, so the anchors and the client's sync type decide.
const Settings kCalendar = {{"SyncTodo", "1"},
                            {"SyncCalendar", "1"},
                            {"Todo.ForceFullSync", "0"},
                            {"Calendar.ForceFullSync", "0"}};

using SessionTest = EngineFixture;

// --- SyncReq ---

TEST_F(SessionTest, SyncReqForAnUnknownDatabaseTypeFailsAfterLoadingSettings) {
    // The request fails, yet a session with id 1 has been opened for it. The search for the
    // refusal starts where the settings' line was found, which pins the order: settings are loaded
    // first, then the type is checked against them.
    AddDevice(kContacts);
    const SyncReqResult r = SyncReq(0, 105);
    EXPECT_EQ(E_FAIL, r.hr);
    EXPECT_EQ(500, r.status);
    EXPECT_EQ(1, r.sessionId);
    const long loaded = logs.IndexOf("LoadSettings exits.");
    ASSERT_GE(loaded, 0);
    EXPECT_GT(logs.IndexOf("Data type 105 should not be synchronised", loaded), loaded);
    EXPECT_TRUE(pimSink->Calls().empty());
}

// The three commonest set-up mistakes each give a reason in words that say what to do: logged
// at warning level and handed to the device's client through GetErrorInfo.
TEST_F(SessionTest, SetUpMistakesAreNamedWithWhatToDo) {
    struct Case {
        const char* name;
        bool account;
        Settings settings;
        bool pimAttached;
        int32_t database;
        std::string hint;
    };
    // The cases share one fixture, so the one without a PIM comes last: it releases `pim`, which
    // is attached again after the loop.
    const Case cases[] = {
        {"unknown device",
         false,
         {},
         true,
         101,
         "device dev1 has no account: halyardctl device add dev1"},
        {"contacts off", true, kCalendar, true, 101,
         "device dev1 does not synchronise contacts: halyardctl device set dev1 SyncContacts=1"},
        {"calendar off", true, kContacts, true, 102,
         "device dev1 does not synchronise the calendar (events and tasks): halyardctl device set "
         "dev1 SyncCalendar=1 SyncTodo=1"},
        {"mail", true, kContacts, true, 104,
         "database type 104 is not one the engine serves (101 contacts, 102 calendar, 103 notes)"},
        {"no PIM", true, kContacts, false, 101,
         "no PIM connector is attached: start one (halyard-vdir serve, or halyard-sim pim) before "
         "the device's session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows of the previous case would mix with those of this one. The second case, for
        // example, stores SyncCalendar=1, and the third needs the calendar to be off.
        db.Exec("DELETE FROM DEVICEINFO; DELETE FROM SYNCSETTINGS;");
        if (c.account) {
            AddDevice(c.settings);
        }
        ISyncEngine* object = device.get();
        if (!c.pimAttached) {
            pim.reset();
        }
        logs.Clear();
        const SyncReqResult r = SyncReq(0, c.database, u"200", u"A1", u"A2", object);
        EXPECT_EQ(E_FAIL, r.hr);
        EXPECT_EQ(500, r.status);
        const std::vector<LogLine> lines = logs.Find(c.hint);
        // The log was cleared just before the request, so one match means that the reason is
        // logged once per request and not repeated on the way out.
        ASSERT_EQ(lines.size(), 1u) << logs.Dump();
        EXPECT_EQ(lines[0].level, log::LEVEL_WARNING);
        Text description;
        EXPECT_EQ(S_OK, object->GetErrorInfo(&description));
        EXPECT_EQ(ToUtf8(description), c.hint);
        // A failed request still leaves a session with an id. It is ended here so that the next
        // case starts without one.
        EXPECT_EQ(S_OK, object->AbortSync(r.sessionId, 500));
    }
    // A request that succeeds clears the reason.
    pim = NewClient(pimSink);
    const SyncReqResult ok = SyncReq(0, 101);
    EXPECT_EQ(S_OK, ok.hr);
    // Text put in beforehand, so that an empty result shows that GetErrorInfo wrote to it.
    Text description = u"stale";
    EXPECT_EQ(S_OK, device->GetErrorInfo(&description));
    EXPECT_EQ(description, u"");
}

TEST_F(SessionTest, SyncReqWithoutDeviceIdFails) {
    // The empty id makes the loading of the settings fail, since they are stored by device id. The
    // session exists nonetheless, and the device can still call SyncDone on it.
    const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2", nullptr, Text());
    EXPECT_EQ(E_FAIL, r.hr);
    EXPECT_EQ(500, r.status);
    EXPECT_TRUE(logs.Contains(
        "Could not load sync settings from database, because deviceid was empty. Aborting."));

    // A SyncDone that follows stores nothing: no account record without a device id.
    int32_t status = 200;
    EXPECT_EQ(E_FAIL, device->SyncDone(r.sessionId, &status));
    EXPECT_TRUE(logs.Contains("Could not save sync settings to database."));
    EXPECT_EQ(0, db.Count("SELECT COUNT(*) FROM DEVICEINFO"));
}

TEST_F(SessionTest, SyncReqCallsThePimPerTypeAndStoresNameAndCapabilities) {
    AddDevice(kCalendar);
    pimSink->SetDeviceName(u"OUTLOOK-1");
    const SyncReqResult r = SyncReq(0, 102);
    ASSERT_EQ(S_OK, r.hr);
    // Tasks come before events: the four call-outs run through for XTODO and then start again for
    // XEVENT.
    EXPECT_EQ(
        (std::vector<std::string>{"AddDeviceId", "SyncReq", "GetDeviceName", "GetCapabilities",
                                  "AddDeviceId", "SyncReq", "GetDeviceName", "GetCapabilities"}),
        pimSink->Methods());
    EXPECT_EQ(XTODO, pimSink->CallsOf("SyncReq")[0].objectType);
    EXPECT_EQ(XEVENT, pimSink->CallsOf("SyncReq")[1].objectType);
    EXPECT_EQ(Text(u"cred"), pimSink->CallsOf("SyncReq")[0].text2);
    EXPECT_EQ(Text(), pimSink->CallsOf("SyncReq")[0].text3);  // empty PIM ProgID
    std::shared_ptr<CSyncSession> session = Session(r.sessionId);
    EXPECT_EQ(Text(u"OUTLOOK-1"), session->GetContext().GetPimName());
    // The PIM's rows of this device are keyed by the PIM name and the device id.
    EXPECT_EQ(Text(u"OUTLOOK-1\u001Fdev1"), session->GetContext().GetPimKey());
    // GetPIMName of a behaviour returns the joined key, not the bare name that GetPimName of the
    // context gives. The parts are joined by the character U+001F, so a PIM that serves several
    // devices has separate rows for each.
    EXPECT_EQ(Text(u"OUTLOOK-1\u001Fdev1"),
              session->GetBehaviourMap().Lookup(XEVENT)->GetPIMName());
    EXPECT_NE(nullptr, session->GetContext().GetPimCapabilities(XTODO));
    EXPECT_NE(nullptr, session->GetContext().GetPimCapabilities(XEVENT));
    // Both types were accepted. This count decides after which of the PIM's DoSync calls the
    // device's data is requested.
    EXPECT_EQ(2, session->GetCalendarRequestCount());
    EXPECT_TRUE(deviceSink->Calls().empty());
}

// A call-out can fail by its HRESULT or by its status. The device gets status 500 for either, but
// the HRESULT is passed through as it came: E_ABORT stays E_ABORT, while S_OK with 404 gives S_OK
// with 500. A caller therefore has to look at both values.
TEST_F(SessionTest, PimFailuresEndTheRequestWithStatus500) {
    struct Case {
        const char* method;
        SinkAnswer answer;
        HRESULT hr;
        const char* line;
    };
    const Case cases[] = {
        {"AddDeviceId", {E_ABORT, 200, true}, E_ABORT, "m_pPIM->Fire_AddDeviceId hRes = 80004004"},
        {"AddDeviceId", {S_OK, 500, true}, S_OK, "m_pPIM->Fire_AddDeviceId hRes = 0"},
        {"SyncReq", {S_OK, 801, true}, S_OK, "m_pPIM->Fire_SyncReq failed. hRes = 0x00000000"},
        {"GetDeviceName",
         {E_FAIL, 200, true},
         E_FAIL,
         "GetDeviceName of PIM fail. Result = 0x80004005"},
        {"GetCapabilities",
         {S_OK, 404, true},
         S_OK,
         "GetCapabilities from PIM failed. Result = 0x00000000, smlStatus = 404"},
    };
    AddDevice(kContacts);
    // The first case opens the session and the others repeat the request in it, so a failed
    // request must leave the session usable.
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        pimSink->SetAnswer(c.method, c.answer);
        logs.Clear();
        const SyncReqResult r = SyncReq(id, 101);
        id = r.sessionId;
        EXPECT_EQ(c.hr, r.hr);
        EXPECT_EQ(500, r.status);
        EXPECT_TRUE(logs.Contains(c.line)) << logs.Dump();
        // Back to the default answer, or the next case could stop at this method before it gets to
        // its own.
        pimSink->SetAnswer(c.method, SinkAnswer{});
    }
}

TEST_F(SessionTest, CalendarRefusalOfOneTypeIsTolerated) {
    AddDevice(kCalendar);
    // The answer is set for XTODO alone; XEVENT keeps the default one and is accepted.
    pimSink->SetAnswer("SyncReq", XTODO, {S_OK, 801, true});
    const SyncReqResult r = SyncReq(0, 102);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(508, r.status);  // first sync of the device
    std::shared_ptr<CSyncSession> session = Session(r.sessionId);
    EXPECT_EQ(1, session->GetCalendarRequestCount());
    EXPECT_NE(nullptr, session->GetBehaviourMap().Lookup(XTODO));  // kept, without a name
    EXPECT_EQ(Text(), session->GetBehaviourMap().Lookup(XTODO)->GetPIMName());
    EXPECT_EQ(nullptr, session->GetContext().GetPimCapabilities(XTODO));
    // One call for two types: after the refusal the PIM is asked nothing more about XTODO.
    EXPECT_EQ(1u, pimSink->Count("GetCapabilities"));

    // The PIM's DoSync for XEVENT alone makes the device's data request.
    int32_t status = 200;
    // With one accepted type, the first DoSync is also the last one awaited, so the data request
    // goes out at once.
    EXPECT_EQ(S_OK, pim->DoSync(r.sessionId, XEVENT, &status));
    EXPECT_EQ(200, status);
    EXPECT_EQ((std::vector<std::string>{"GetCapabilities", "GetData"}), deviceSink->Methods());
    const SinkCall data = deviceSink->CallsOf("GetData")[0];
    EXPECT_EQ(XEVENT, data.objectType);
    // In a recorded GetData, text2 carries the time from which a fast sync wants changes. The
    // device has no earlier sync here, so it is empty.
    EXPECT_EQ(Text(), data.text2);
    EXPECT_EQ(Text(), data.text3);
    EXPECT_EQ(Text(), data.filter);
    EXPECT_NE(nullptr, session->GetContext().GetDeviceCapabilities(XEVENT));
}

TEST_F(SessionTest, CalendarRefusalOfBothTypesFails) {
    AddDevice(kCalendar);
    // Set without a type, the answer holds for XTODO and XEVENT alike. One refusal is tolerated,
    // but two leave nothing to synchronise.
    pimSink->SetAnswer("SyncReq", {S_OK, 801, true});
    const SyncReqResult r = SyncReq(0, 102);
    EXPECT_EQ(S_OK, r.hr);  // the call's result
    EXPECT_EQ(500, r.status);
    EXPECT_TRUE(logs.Contains("m_pPIM->Fire_SyncReq failed."));
    EXPECT_EQ(0u, pimSink->Count("GetDeviceName"));
}

TEST_F(SessionTest, CalendarDataIsRequestedOnceAfterTheLastAcceptedType) {
    AddDevice(kCalendar);
    const SyncReqResult r = SyncReq(0, 102);
    ASSERT_EQ(S_OK, r.hr);
    int32_t status = 200;
    // Two types were accepted, so the data request waits for the second of these calls. Each call
    // fetches the device's capabilities for its own type, which makes two GetCapabilities but a
    // single GetData.
    EXPECT_EQ(S_OK, pim->DoSync(r.sessionId, XTODO, &status));
    EXPECT_EQ(0u, deviceSink->Count("GetData"));
    EXPECT_EQ(S_OK, pim->DoSync(r.sessionId, XEVENT, &status));
    EXPECT_EQ(1u, deviceSink->Count("GetData"));
    EXPECT_EQ(2u, deviceSink->Count("GetCapabilities"));
}

// The device's restart of a request in the same session (fast, then "201" after the engine's
// 508) replaces the earlier request: one data request of the calendar database, and the
// behaviours run as the latest negotiation decided.
TEST_F(SessionTest, ARepeatedRequestForADatabaseReplacesTheEarlierOne) {
    AddDevice({{"SyncTodo", "1"},
               {"SyncCalendar", "1"},
               {"Todo.ForceFullSync", "0"},
               {"Calendar.ForceFullSync", "0"},
               {"ConflictRes", "4"},
               {"FullSyncType", "0"}});
    // The stored anchor equals the A1 that the device sends as its last one, so the first request
    // is settled as fast, with status 200.
    AddAnchor(XTODO, "A1", "");
    AddAnchor(XEVENT, "A1", "");
    const SyncReqResult first = SyncReq(0, 102, u"200", u"A1", u"A2");
    ASSERT_EQ(S_OK, first.hr);
    ASSERT_EQ(200, first.status);
    std::shared_ptr<CSyncSession> session = Session(first.sessionId);
    for (int32_t type : {XTODO, XEVENT}) {
        ASSERT_FALSE(session->GetBehaviourMap().Lookup(type)->IsFullSync());
    }
    const SyncReqResult again = SyncReq(first.sessionId, 102, u"201", u"A1", u"A2");
    ASSERT_EQ(S_OK, again.hr);
    // Adding the repeated request to the first would make 4 here. The two DoSync calls below would
    // not reach that number, and the device's data would not be requested.
    EXPECT_EQ(2, session->GetCalendarRequestCount());
    for (int32_t type : {XTODO, XEVENT}) {
        SCOPED_TRACE(type);
        CSyncBehaviour* behaviour = session->GetBehaviourMap().Lookup(type);
        EXPECT_TRUE(behaviour->IsFullSync());
        // A slow sync resolves by FullSyncType (merge), not by ConflictRes (keep the device's).
        ASSERT_NE(nullptr, behaviour->GetSessionSettings()->GetConflictSettings());
        EXPECT_STREQ("CSettingsMerge",
                     behaviour->GetSessionSettings()->GetConflictSettings()->GetRuntimeClassName());
    }
    EXPECT_TRUE(logs.Contains("The new request for XEVENT replaces the earlier one"));
    int32_t status = 200;
    EXPECT_EQ(S_OK, pim->DoSync(first.sessionId, XTODO, &status));
    EXPECT_EQ(0u, deviceSink->Count("GetData"));
    EXPECT_EQ(S_OK, pim->DoSync(first.sessionId, XEVENT, &status));
    EXPECT_EQ(1u, deviceSink->Count("GetData")) << "the device's data is requested";
}

TEST_F(SessionTest, DeviceFailuresOfThePimsDoSync) {
    AddDevice(kContacts);
    const SyncReqResult r = SyncReq(0, 101);
    deviceSink->SetAnswer("GetCapabilities", {S_OK, 500, true});
    int32_t status = 200;
    // The device's failure goes back to the PIM, which called DoSync: the HRESULT is S_OK as the
    // device gave it, and the status alone tells of the failure.
    EXPECT_EQ(S_OK, pim->DoSync(r.sessionId, XCARD, &status));
    EXPECT_EQ(500, status);
    EXPECT_TRUE(logs.Contains("m_pDevice->Fire_GetCapabilities hRes = 0x00000000, Status = 500"));
    // GetCapabilities has to succeed again, since it comes before GetData and would end the call
    // first.
    deviceSink->SetAnswer("GetCapabilities", SinkAnswer{});
    deviceSink->SetAnswer("GetData", {E_ABORT, 200, true});
    status = 200;
    EXPECT_EQ(E_ABORT, pim->DoSync(r.sessionId, XCARD, &status));
    // The device itself answered 200, as the log line shows. The 500 is set by the engine because
    // the HRESULT was E_ABORT.
    EXPECT_EQ(500, status);
    EXPECT_TRUE(logs.Contains("GetData from device failed. Result = 0x80004004, Status 200"));
}

// --- DoSync of the device ---

TEST_F(SessionTest, DoSyncMinusOneAndMinusTwoAnswerAndResetTheStoredStatus) {
    AddDevice(kContacts);
    const int32_t id = SyncReq(0, 101).sessionId;
    struct Step {
        int32_t type;
        int32_t statusIn;
        int32_t statusOut;
    };
    // Type -1 answers the status stored in the session, and type -2 sets it back to 200. Traced
    // from the fourth step: -1 with 417 stores and returns 417, -1 with 200 stores nothing and
    // still returns 417, -2 returns 200, and the last -1 finds 200 again.
    const Step steps[] = {
        {-1, 200, 200},                  // nothing stored yet
        {-2, 417, 200},                  // stores 417, then resets it
        {-1, 200, 200}, {-1, 417, 417},  // a status other than 200 is stored
        {-1, 200, 417}, {-2, 200, 200}, {-1, 200, 200},
    };
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(index++);
        int32_t status = s.statusIn;
        EXPECT_EQ(S_OK, device->DoSync(id, s.type, &status));
        EXPECT_EQ(s.statusOut, status);
    }
    EXPECT_TRUE(logs.Contains("DoSync(Object type=-1) from PIM"));
    EXPECT_TRUE(pimSink->CallsOf("GetData").empty());
}

TEST_F(SessionTest, DeviceDoSyncRequestsThePimsData) {
    AddDevice(kContacts);
    AddAnchor(XCARD, "A1", "20060315T101500Z");
    const int32_t id = SyncReq(0, 101, u"200", u"A1", u"A2").sessionId;
    // The 417 is the device's own report. The call stores it, which the later DoSync(-1) shows by
    // returning 417, and overwrites the parameter with the 200 of the data request.
    int32_t status = 417;
    EXPECT_EQ(S_OK, device->DoSync(id, 101, &status));
    EXPECT_EQ(200, status);
    EXPECT_TRUE(logs.Contains("DoSync(Object type=101) from Device"));
    ASSERT_EQ(1u, pimSink->Count("GetData"));
    const SinkCall data = pimSink->CallsOf("GetData")[0];
    EXPECT_EQ(XCARD, data.objectType);
    EXPECT_EQ(Text(u"20060315T101500Z"), data.text2);  // a fast sync: changes since then
    EXPECT_EQ(Text(), data.filter);
    status = 200;
    EXPECT_EQ(S_OK, device->DoSync(id, -1, &status));
    EXPECT_EQ(417, status);

    // S_OK with a failing status becomes E_FAIL for the device, unlike the PIM's DoSync, which
    // hands the S_OK on and reports the failure in the status alone.
    pimSink->SetAnswer("GetData", {S_OK, 500, true});
    status = 200;
    EXPECT_EQ(E_FAIL, device->DoSync(id, 101, &status));  // a second request fails as well
    EXPECT_EQ(500, status);
}

// --- Items ---

TEST_F(SessionTest, PimUpdateFetchesTheDevicesCopyOnlyWhenMapped) {
    AddDevice(kContacts);
    const int32_t id = SyncReq(0, 101).sessionId;
    int32_t status = 0;
    // No mapping row exists for this item, so there is no device id to ask for, and no Get is
    // sent.
    EXPECT_EQ(S_OK, pim->Update(id, Card(u"p-unmapped"), &status));
    EXPECT_EQ(200, status);
    EXPECT_EQ(0u, deviceSink->Count("Get"));

    const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The two rows share one GUID: the PIM's p1 leads to the GUID, and the GUID to the device's
    // d1. The literal ends right after \x1f because a hex escape takes in every hex digit that
    // follows, and the device id begins with two of them.
    AddMapping("PIM-DID\x1f" + kDid, XCARD, "p1", guid);
    AddMapping(kDid, XCARD, "d1", guid);
    std::unique_ptr<CXObject> copy = CreateXObject(XCARD);
    copy->SetUID(u"d1");
    deviceSink->SetItem(u"d1", *copy);
    EXPECT_EQ(S_OK, pim->Update(id, Card(u"p1"), &status));
    ASSERT_EQ(1u, deviceSink->Count("Get"));
    EXPECT_EQ(Text(u"d1"), deviceSink->CallsOf("Get")[0].text);
    CTransactionManager& tm = Session(id)->GetBehaviourMap().Lookup(XCARD)->GetTransactionManager();
    ASSERT_EQ(1, tm.GetLastSyncItems().GetCount());
    CXObject* last = tm.GetLastSyncItems().GetAt(0);
    // The fetched copy is filed with the ids of both sides and the GUID, so it can be matched with
    // the PIM's p1 as well as the device's d1.
    EXPECT_EQ(Text(u"d1"), last->GetDeviceLuid());
    EXPECT_EQ(Text(u"p1"), last->GetPimLuid());
    EXPECT_EQ(FromUtf8(guid), last->GetGuid());
    // Both updates are queued, the unmapped one and p1; a missing mapping does not hold an item
    // back.
    EXPECT_EQ(2, tm.GetUpdatedFromPim_Luid().GetCount());
}

TEST_F(SessionTest, PimReportsItsItemsWhileAnsweringTheDataRequest) {
    AddDevice(kContacts);
    const int32_t id = SyncReq(0, 101).sessionId;
    // The sink answers GetData by reporting items on the PIM's object, so Add, Update, Remove and
    // FailedItem run on the session while the device's DoSync is still in progress on it.
    pimSink->SetEngine(pim);
    pimSink->SetReport(XCARD, {{ReportedItem::ADD, Card(u"p1")},
                               {ReportedItem::UPDATE, Card(u"p2")},
                               {ReportedItem::REMOVE, Card(u"p3")},
                               {ReportedItem::FAILED, Card(u"p4")}});
    int32_t status = 200;
    EXPECT_EQ(S_OK, device->DoSync(id, 101, &status));
    EXPECT_EQ((std::vector<std::pair<HRESULT, int32_t>>{
                  {S_OK, 200}, {S_OK, 200}, {S_OK, 200}, {S_OK, 200}}),
              pimSink->ReportResults());
    CTransactionManager& tm = Session(id)->GetBehaviourMap().Lookup(XCARD)->GetTransactionManager();
    // Add and Update share this list, so p1 and p2 make 2.
    EXPECT_EQ(2, tm.GetUpdatedFromPim_Luid().GetCount());
    EXPECT_EQ(1, tm.GetRemovedFromPim().GetCount());
    EXPECT_EQ(1, tm.GetFailedFromPim().GetCount());
}

// --- Sink points ---

TEST_F(SessionTest, WithoutPimClientSyncReqFailsWithoutCallOut) {
    AddDevice(kContacts);
    pim.reset();
    const SyncReqResult r = SyncReq(0, 101);
    EXPECT_EQ(E_FAIL, r.hr);
    EXPECT_EQ(500, r.status);
    // 80004005 is E_FAIL: with no PIM attached the call-out itself fails, and no sink is reached.
    EXPECT_TRUE(logs.Contains("m_pPIM->Fire_AddDeviceId hRes = 80004005"));
    EXPECT_TRUE(pimSink->Calls().empty());
    EXPECT_TRUE(deviceSink->Calls().empty());
}

TEST_F(SessionTest, DetachedPimIsNeverUsedAgainAndTheNextAttachTakesItsPlace) {
    AddDevice(kContacts);
    const int32_t id = SyncReq(0, 101).sessionId;
    ASSERT_EQ(4u, pimSink->Calls().size());
    pim.reset();
    // The same 500 has two reasons: this request names a session that ended with its PIM, and the
    // next one asks for a new session while no PIM is attached.
    EXPECT_EQ(500, SyncReq(id, 101).status);
    EXPECT_EQ(500, SyncReq(0, 101).status);
    // The sink outlives the PIM's object because the test holds it, so a call that still went
    // there would be recorded.
    EXPECT_EQ(4u, pimSink->Calls().size());

    // The session ended with its PIM: the device starts a new one, which the next attached PIM
    // serves.
    auto otherSink = std::make_shared<ScriptedSink>();
    std::shared_ptr<ISyncEngine> other = NewClient(otherSink);
    const SyncReqResult r = SyncReq(0, 101);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(4u, otherSink->Calls().size());
    EXPECT_EQ(4u, pimSink->Calls().size());
}

TEST_F(SessionTest, AfterThePimDetachedAReconnectingDeviceIsNotTakenForThePim) {
    AddDevice(kContacts);
    ASSERT_EQ(S_OK, SyncReq(0, 101).hr);
    pim.reset();
    // The device client reconnects before the PIM client does; the old device object lives on.
    auto newDeviceSink = std::make_shared<ScriptedSink>();
    // This client attaches its sink before the new PIM does, so a choice by order of attachment
    // alone would take it for the PIM.
    std::shared_ptr<ISyncEngine> newDevice = NewClient(newDeviceSink);
    EXPECT_EQ(500, SyncReq(0, 101, u"200", u"A1", u"A2", newDevice.get()).status);
    EXPECT_TRUE(newDeviceSink->Calls().empty());

    auto newPimSink = std::make_shared<ScriptedSink>();
    std::shared_ptr<ISyncEngine> newPim = NewClient(newPimSink);
    const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2", newDevice.get());
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(
        (std::vector<std::string>{"AddDeviceId", "SyncReq", "GetDeviceName", "GetCapabilities"}),
        newPimSink->Methods());
    EXPECT_TRUE(newDeviceSink->Calls().empty());
}

// --- Negotiation ---

struct NegotiationCase {
    const char* name;
    Settings settings;
    std::vector<std::tuple<int32_t, std::string, std::string>> anchors;  // type, LastSync, SyncDone
    int32_t smlType;
    // What the device asks for: 200 is a fast sync, 201 a slow one.
    Text syncType;
    // The anchor the device sends as its last one, to be compared with the LastSync stored from
    // `anchors`.
    Text clientLast;
    Text syncTypeOut;
    // 508 tells the device that a slow sync is needed although it asked for a fast one; 200
    // accepts the type it asked for.
    int32_t statusOut;
    // Item types and whether each must run as a full sync. The calendar cases list both types,
    // since one request settles both.
    std::vector<std::pair<int32_t, bool>> fullSync;
    std::vector<const char*> lines;
    // Lines that must not be logged; they show which checks were skipped.
    std::vector<const char*> absent;
};

class NegotiationTest : public EngineFixture,
                        public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(NegotiationTest, Outcome) {
    const NegotiationCase& c = GetParam();
    AddDevice(c.settings);
    // The anchors go in before SyncReq, which reads them and settles the sync type within that one
    // call.
    for (const auto& [type, last, pcTime] : c.anchors) {
        AddAnchor(type, last, pcTime);
    }
    const SyncReqResult r = SyncReq(0, c.smlType, c.syncType, c.clientLast, u"NEXT");
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(c.syncTypeOut, r.syncType);
    EXPECT_EQ(c.statusOut, r.status);
    for (const SinkCall& call : pimSink->CallsOf("SyncReq")) {
        EXPECT_EQ(c.syncTypeOut, call.text);  // the PIM gets the negotiated type
    }
    std::shared_ptr<CSyncSession> session = Session(r.sessionId);
    for (const auto& [type, full] : c.fullSync) {
        SCOPED_TRACE(type);
        // The decision is kept in two places, the context and the behaviour of the type, and they
        // must agree.
        EXPECT_EQ(full, session->GetContext().IsFullSync(type));
        EXPECT_EQ(full, session->GetBehaviourMap().Lookup(type)->IsFullSync());
    }
    for (const char* line : c.lines) {
        EXPECT_TRUE(logs.Contains(line)) << line << "\n" << logs.Dump();
    }
    for (const char* line : c.absent) {
        EXPECT_FALSE(logs.Contains(line)) << line;
    }
}

// A client that asks for 201 gets it with status 200, and its anchor is not compared, so WRONG
// does not matter. A forced full sync turns 200 into 201 with status 508, also without a
// comparison. Otherwise the anchors decide: the comparison respects case, so A1 and a1 differ, and
// a missing anchor calls for a slow sync too. One slow type makes its whole database slow, because
// the device gets a single sync type for it.
INSTANTIATE_TEST_SUITE_P(
    Table, NegotiationTest,
    ::testing::Values(NegotiationCase{"FirstSync",
                                      kContacts,
                                      {},
                                      101,
                                      u"200",
                                      u"A1",
                                      u"201",
                                      508,
                                      {{XCARD, true}},
                                      {"Need slow sync, no last sync anchor",
                                       "SyncAnchor is incorrect. Sync engine needs full sync.",
                                       "Negotiated synctype for XCARD is full sync.!"},
                                      {}},
                      NegotiationCase{
                          "MatchingAnchors",
                          kContacts,
                          {{XCARD, "A1", "20060315T101500Z"}},
                          101,
                          u"200",
                          u"A1",
                          u"200",
                          200,
                          {{XCARD, false}},
                          {"Client wants fast sync for XCARD. Checking what synchronisation server "
                           "wants...",
                           "Negotiated synctype for XCARD is fast sync.!"},
                          {"Need slow sync"}},
                      NegotiationCase{"CaseDifferingAnchors",
                                      kContacts,
                                      {{XCARD, "A1", ""}},
                                      101,
                                      u"200",
                                      u"a1",
                                      u"201",
                                      508,
                                      {{XCARD, true}},
                                      {"Need slow sync, last anchors differs (A1 != a1)"},
                                      {}},
                      NegotiationCase{"ForcedFullSyncStopsAtTheFirstType",
                                      {{"SyncTodo", "1"},
                                       {"SyncCalendar", "1"},
                                       {"Todo.ForceFullSync", "1"},
                                       {"Calendar.ForceFullSync", "0"}},
                                      {{XTODO, "A1", ""}, {XEVENT, "A1", ""}},
                                      102,
                                      u"200",
                                      u"A1",
                                      u"201",
                                      508,
                                      {{XTODO, true}, {XEVENT, true}},
                                      {"Sync engine wants full sync."},
                                      {"Need slow sync", "SyncAnchor is incorrect"}},
                      // The device slow-syncs the whole calendar database: tasks, whose anchor
                      // matched, run slow with the events, whose anchor did not.
                      NegotiationCase{"OneSlowTypeSlowsItsWholeDatabase",
                                      kCalendar,
                                      {{XTODO, "A1", ""}, {XEVENT, "B1", ""}},
                                      102,
                                      u"200",
                                      u"A1",
                                      u"201",
                                      508,
                                      {{XTODO, true}, {XEVENT, true}},
                                      {"SyncAnchor is incorrect. Sync engine needs full sync.",
                                       "Negotiated synctype for XTODO is full sync.!"},
                                      {"Sync engine wants full sync.", "is fast sync"}},
                      NegotiationCase{"ClientSlowSync",
                                      kContacts,
                                      {{XCARD, "A1", ""}},
                                      101,
                                      u"201",
                                      u"WRONG",
                                      u"201",
                                      200,
                                      {{XCARD, true}},
                                      {"Client wants slow sync for XCARD.",
                                       "Synchronisation client wants slow sync."},
                                      {"Need slow sync"}}),
    [](const ::testing::TestParamInfo<NegotiationCase>& info) { return info.param.name; });

TEST_F(SessionTest, FirstSyncCreatesEmptyAnchorRows) {
    AddDevice(kContacts);
    // SyncReq itself creates the row for contacts, DataType 1, with both values NULL. The next
    // anchor is not stored yet; that is left to SyncDone, so a sync that breaks off does not look
    // finished.
    SyncReq(0, 101);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"1", "<NULL>", "<NULL>"}}),
              db.Rows("SELECT DataType, LastSync, SyncDone FROM SYNCINFO WHERE DID = 'dev1'"));
}

TEST_F(SessionTest, ClientSlowSyncClearsTheDevicesMappingsOfTheType) {
    AddDevice(kContacts);
    AddMapping(kDid, XCARD, "d1", "g1");
    AddMapping(kDid, XNOTE, "n1", "g2");
    AddMapping("PIM-DID", XCARD, "p1", "g1");
    // The deletion is limited by device id and type: the contact d1 goes, while the note n1
    // (DataType 8) stays. The row of the other DID stays too, even though it shares the GUID g1
    // with d1.
    SyncReq(0, 101, u"201");
    EXPECT_EQ(0,
              db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = 'dev1' AND DataType = 1"));
    EXPECT_EQ(1,
              db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = 'dev1' AND DataType = 8"));
    EXPECT_EQ(1, db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = 'PIM-DID'"));
}

TEST_F(SessionTest, SecondSyncReqReusesTheAnchorOfTheFirst) {
    AddDevice(kContacts);
    AddAnchor(XCARD, "A1", "T0");
    const int32_t id = SyncReq(0, 101, u"200", u"A1", u"N1").sessionId;
    // The request names the same session and offers N2, but the anchor that the first request put
    // into the context is kept, so N1 remains the next anchor.
    SyncReq(id, 101, u"200", u"A1", u"N2");
    const CSyncAnchor* anchor = Session(id)->GetContext().FindSyncAnchor(XCARD);
    ASSERT_NE(nullptr, anchor);
    EXPECT_EQ(Text(u"N1"), anchor->GetNextAnchor());
    EXPECT_EQ(Text(u"A1"), anchor->GetLastAnchor());
}

// --- SyncDone ---

TEST_F(SessionTest, SyncDoneWritesAnchorsAndSettingsAndNotifiesThePim) {
    AddDevice(kContacts);
    AddAnchor(XCARD, "A1", "T0");
    const int32_t id = SyncReq(0, 101, u"200", u"A1", u"A2").sessionId;
    pimSink->ClearCalls();
    // An unusual value, so that it can be followed: it reaches the PIM's sink as it is.
    int32_t status = 321;
    EXPECT_EQ(S_OK, device->SyncDone(id, &status));
    EXPECT_EQ(321, status);  // never written
    ASSERT_EQ(1u, pimSink->Count("SyncDone"));
    EXPECT_EQ(321, pimSink->CallsOf("SyncDone")[0].status);
    // The request's next anchor, A2, becomes the stored LastSync, against which the device's last
    // anchor is compared in a later sync. The SyncDone column keeps its T0.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"A2", "T0"}}),
              db.Rows("SELECT LastSync, SyncDone FROM SYNCINFO WHERE DID = 'dev1'"));
    // The test's settings did not include this one; the row comes from SyncDone.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"0"}}),
              db.Rows("SELECT Value FROM SYNCSETTINGS WHERE Name = 'PendingForcedFullSync'"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"0"}}),
              db.Rows("SELECT Value FROM SYNCSETTINGS WHERE Name = 'Contact.ForceFullSync'"));
    EXPECT_NE(nullptr, Session(id));  // SyncDone does not end the session
    // The PIM is told first and the settings are written afterwards, so an abort made from inside
    // the call-out can still prevent the writing.
    EXPECT_LT(logs.IndexOf("Before Fire_SyncDone to Pim"),
              logs.IndexOf("After WriteSyncSettingsParam"));

    // The PIM's SyncDone goes on to the device.
    int32_t pimStatus = 200;
    EXPECT_EQ(S_OK, pim->SyncDone(id, &pimStatus));
    ASSERT_EQ(1u, deviceSink->Count("SyncDone"));
    EXPECT_EQ(200, deviceSink->CallsOf("SyncDone")[0].status);
}

// A pre-synchronisation filter that fails.
class FailingFilter : public CFilterSetting {
public:
    const char* GetRuntimeClassName() const override { return "FailingFilter"; }
    // A return of false means failure, not that there was nothing to filter, and SyncDone gives up
    // on it.
    bool ApplyFilter(CTransactionManager&, CSyncSessionContext&) override { return false; }
};

TEST_F(SessionTest, SyncDoneWithFailingPreFilterChangesNothing) {
    AddDevice({{"SyncContacts", "1"}, {"Contact.ForceFullSync", "1"}});
    AddAnchor(XCARD, "A1", "T0");
    const int32_t id = SyncReq(0, 101, u"200", u"A1", u"A2").sessionId;
    // The behaviour and its settings exist once SyncReq has run, so the filter can be put in only
    // after it. The pointer is borrowed from the session, while the filter list is moved in and
    // belongs to the settings from then on.
    CSyncSessionSettings* policy =
        Session(id)->GetBehaviourMap().Lookup(XCARD)->GetSessionSettings();
    ASSERT_NE(nullptr, policy);
    auto filters = std::make_unique<CFilterSettingsComposite>();
    filters->AddFilter(std::make_unique<FailingFilter>());
    policy->SetPreSynchronisationFilters(std::move(filters));
    int32_t status = 0;
    // Taken after SyncReq, so that writes made by the request are not counted against SyncDone.
    const std::string before = db.Dump();
    pimSink->ClearCalls();
    deviceSink->ClearCalls();
    EXPECT_EQ(E_FAIL, device->SyncDone(id, &status));
    EXPECT_TRUE(logs.Contains("ApplyPreSynchronisationFilters failed."));
    EXPECT_TRUE(pimSink->Calls().empty());
    EXPECT_TRUE(deviceSink->Calls().empty());
    EXPECT_EQ(before, db.Dump());
}

// --- Re-entrant calls ---

TEST_F(SessionTest, AbortFromInsideDoSyncDestroysTheSessionAfterTheOuterCall) {
    AddDevice(kContacts);
    const int32_t id = SyncReq(0, 101).sessionId;
    // Weak on purpose: a shared_ptr held by the test would keep the session alive, and the check
    // for its end could not succeed.
    std::weak_ptr<CSyncSession> watch = Session(id);
    ISyncEngine* deviceObject = device.get();
    deviceSink->SetHook([&](const SinkCall& call) {
        if (call.method == "GetCapabilities") {
            EXPECT_EQ(S_OK, deviceObject->AbortSync(id, 200));
            // Two lifetimes part here: the session can no longer be looked up, so new calls fail,
            // while the outer DoSync still holds a reference to the object it runs on.
            EXPECT_EQ(nullptr, Session(id));
            EXPECT_FALSE(watch.expired()) << "still in use by the outer DoSync";
        }
    });
    int32_t status = 200;
    EXPECT_EQ(S_OK, pim->DoSync(id, XCARD, &status));
    EXPECT_EQ(200, status);
    EXPECT_EQ(1u, deviceSink->Count("GetData"));  // the outer operation went on
    EXPECT_TRUE(watch.expired());
    // The call that went through above now finds no session, since the abort had taken it out for
    // good.
    EXPECT_EQ(E_FAIL, pim->DoSync(id, XCARD, &status));
}

TEST_F(SessionTest, AbortFromInsideSyncDoneDestroysTheSessionAfterTheOuterCall) {
    AddDevice(kContacts);
    const int32_t id = SyncReq(0, 101, u"201").sessionId;
    std::weak_ptr<CSyncSession> watch = Session(id);
    ISyncEngine* pimObject = pim.get();
    bool aborted = false;
    pimSink->SetHook([&](const SinkCall& call) {
        // AbortSync sends the PIM a SyncDone as well, which runs this hook again. std::exchange
        // sets the flag before the abort starts and returns its old value, so the inner run does
        // nothing.
        if (call.method == "SyncDone" && !std::exchange(aborted, true)) {
            EXPECT_EQ(S_OK, pimObject->AbortSync(id, 200));
            EXPECT_FALSE(watch.expired());
        }
    });
    int32_t status = 200;
    // The aborted session fails its SyncDone and writes no anchors.
    EXPECT_EQ(E_FAIL, device->SyncDone(id, &status));
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(2u, pimSink->Count("SyncDone"));  // the abort passes SyncDone to the PIM
    // A2 is the next anchor that the request carried; a row holding it would mean that the anchors
    // were written after all.
    EXPECT_EQ(0, db.Count("SELECT COUNT(*) FROM SYNCINFO WHERE LastSync = 'A2'"));
    EXPECT_TRUE(logs.Contains("Sync anchors and settings are not written."));
}

TEST_F(SessionTest, SyncDoneWithoutAbortWritesTheAnchors) {
    // Counterpart of the test before: the same request without an abort writes A2, so the zero
    // there comes from the abort and not from the set-up.
    AddDevice(kContacts);
    const int32_t id = SyncReq(0, 101, u"201").sessionId;
    int32_t status = 200;
    EXPECT_EQ(S_OK, device->SyncDone(id, &status));
    EXPECT_EQ(1, db.Count("SELECT COUNT(*) FROM SYNCINFO WHERE LastSync = 'A2'"));
}

TEST_F(SessionTest, AbortAnsweredWithAnotherAbortEndsOnce) {
    AddDevice(kContacts);
    const int32_t id = SyncReq(0, 101).sessionId;
    ISyncEngine* pimObject = pim.get();
    std::vector<HRESULT> nested;
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "SyncDone") {
            // No flag is needed to stop a recursion here. The session is taken out before the PIM
            // is told, so the nested abort finds none, returns E_FAIL and sends no further
            // SyncDone.
            nested.push_back(pimObject->AbortSync(id, 200));
        }
    });
    EXPECT_EQ(S_OK, pim->AbortSync(id, 200));
    EXPECT_EQ((std::vector<HRESULT>{E_FAIL}), nested);
    EXPECT_EQ(1u, pimSink->Count("SyncDone"));
    EXPECT_EQ(nullptr, Session(id));
}

TEST_F(SessionTest, ReleasingEveryObjectFromInsideACallOutEndsTheRegistryAfterwards) {
    AddDevice(kContacts);
    const int32_t id = SyncReq(0, 101).sessionId;
    std::weak_ptr<CSyncSession> watch = Session(id);
    // Weak like `watch`, so that the test itself does not prolong the registry's life.
    std::weak_ptr<CSyncSessionRegistry> registry = CSyncSessionRegistry::Peek();
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "GetData") {
            // The fixture gives up its references while DoSync is running on this very device
            // object. `keep` still refers to it and stops it from being destroyed under the call.
            device.reset();
            pim.reset();
            EXPECT_FALSE(registry.expired());
        }
    });
    std::shared_ptr<ISyncEngine> keep = device;  // the caller's own reference during the call
    int32_t status = 200;
    keep->DoSync(id, 101, &status);
    // The PIM client is gone: its session ended and is freed once the outer call has returned;
    // the registry lives while the caller holds its object.
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(registry.expired());
    // The last engine object goes and the registry goes with it, so nothing global holds a strong
    // reference to it.
    keep.reset();
    EXPECT_TRUE(registry.expired());
}

TEST_F(SessionTest, PimReleasedDuringItsSyncReqCallOutIsNotCalledAgain) {
    AddDevice(kContacts);
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "SyncReq") {
            // The PIM's object is released in the middle of a call to its own sink. The sink lives
            // on through `pimSink`, so a further call to it would be recorded.
            pim.reset();
        }
    });
    const SyncReqResult r = SyncReq(0, 101);
    // The next step, GetDeviceName, fails as it would with no PIM attached, and that failure gives
    // the device its 500. The two recorded methods show that it stopped short of the sink.
    EXPECT_EQ(500, r.status);
    EXPECT_EQ((std::vector<std::string>{"AddDeviceId", "SyncReq"}), pimSink->Methods());
    EXPECT_TRUE(logs.Contains("GetDeviceName of PIM fail."));
}

}  // namespace
}  // namespace halyard::testing
