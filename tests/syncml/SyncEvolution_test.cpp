// halyard-syncml against SyncEvolution (the phone), the real service and halyard-sim (the PIM):
// first slow syncs, fast syncs with changes on both sides and a conflict, the client's refresh
// and slow requests, both encodings and logins, small messages and large objects, a wrong
// password, a thousand contacts and a client that drops out in the middle of a session.
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "syncml/DroppingProxy.h"
#include "syncml/SyncEvolutionHarness.h"

namespace halyard::testing {
namespace {

TEST_F(SyncEvolutionTest, SlowSyncBothWaysThenFastSyncsWithChangesOnBothSidesAndAConflict) {
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 900301"));
    WriteContact("2", PhoneCard("Dave", "Brown", "+44 7700 900302"));
    // Alike on both sides: the slow sync pairs it instead of doubling it.
    WriteContact("3", PhoneCard("Bob", "Kim", "+44 7700 900222"));
    WritePim({PimContact("p1", "Bob", "Kim", "+44 7700 900222"),
              PimContact("p2", "Erin", "Stone", "+44 7700 900444")});
    StartServer();
    ConfigurePhone();

    SyncOutcome first = Sync();
    ASSERT_TRUE(first.Ok()) << first.output;
    const std::multiset<std::string> all = {
        "Bob Kim +44 7700 900222", "Carol White +44 7700 900301", "Dave Brown +44 7700 900302",
        "Erin Stone +44 7700 900444"};
    EXPECT_EQ(PhoneContactSet(), all);
    EXPECT_EQ(PimContacts(), all);
    EXPECT_EQ(MappingRows(), 4);

    // Changes on both sides.
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 111111"));   // update
    fs::remove(Contacts() / "2");                                        // delete
    WriteContact("9", PhoneCard("Frank", "Miller", "+44 7700 900909"));  // add
    Sim("edit " + Quote(PimStore().string()) + " update XCARD p2 CELL_PHONE=\"+44 7700 222222\"");
    Sim("edit " + Quote(PimStore().string()) +
        " add XCARD p7 NAME_GIVEN=Grace NAME_FAMILY=Hopper "
        "NAME_FORMATTED=\"Grace Hopper\" CELL_PHONE=\"+44 7700 900707\"");
    Sim("edit " + Quote(PimStore().string()) + " delete XCARD p1");
    SyncOutcome second = Sync();
    ASSERT_TRUE(second.Ok()) << second.output;
    const std::multiset<std::string> changed = {
        "Carol White +44 7700 111111", "Erin Stone +44 7700 222222", "Frank Miller +44 7700 900909",
        "Grace Hopper +44 7700 900707"};
    EXPECT_EQ(PhoneContactSet(), changed);
    EXPECT_EQ(PimContacts(), changed);
    EXPECT_NE(second.output.find("two-way"), std::string::npos) << second.output;
    // The pair of the contact deleted in the PIM stays until the phone's next session shows by
    // its anchors that the phone stored the removal.
    EXPECT_EQ(MappingRows(), 5);

    // A conflict: Carol changed on both sides; ConflictRes=4 keeps the device's version.
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 333333"));
    std::string pimCarol;
    for (const json& item : PimItems()) {
        if (item["params"].value("NAME_GIVEN", "") == "Carol") {
            pimCarol = item["luid"];
        }
    }
    ASSERT_FALSE(pimCarol.empty());
    Sim("edit " + Quote(PimStore().string()) + " update XCARD " + pimCarol +
        " CELL_PHONE=\"+44 7700 444444\"");
    SyncOutcome third = Sync();
    ASSERT_TRUE(third.Ok()) << third.output;
    EXPECT_EQ(PhoneContacts()["1"], "Carol White +44 7700 333333");
    EXPECT_EQ(PimContacts().count("Carol White +44 7700 333333"), 1u);
    EXPECT_EQ(PimContacts().size(), 4u);
    EXPECT_EQ(MappingRows(), 4);

    // Nothing changed: a fast sync that sends nothing either way.
    SyncOutcome quiet = Sync();
    ASSERT_TRUE(quiet.Ok()) << quiet.output;
    EXPECT_EQ(quiet.pimOutput.find("  received  "), std::string::npos) << quiet.pimOutput;
    EXPECT_EQ(PhoneContactSet().size(), 4u);
}

TEST_F(SyncEvolutionTest, RefreshFromServerAndSlowRequestsOfTheClientLoseAndDoubleNothing) {
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 900301"));
    WritePim({PimContact("p1", "Bob", "Kim", "+44 7700 900222")});
    StartServer();
    ConfigurePhone();
    {
        const SyncOutcome first = Sync();
        ASSERT_TRUE(first.Ok()) << first.output;
    }
    const std::multiset<std::string> both = {"Bob Kim +44 7700 900222",
                                             "Carol White +44 7700 900301"};
    ASSERT_EQ(PhoneContactSet(), both);

    SyncOutcome slow = Sync("slow");
    ASSERT_TRUE(slow.Ok()) << slow.output;
    EXPECT_EQ(PhoneContactSet(), both);
    EXPECT_EQ(PimContacts(), both);

    // The phone's own copy is thrown away and filled again from the server.
    SyncOutcome refresh = Sync("refresh-from-server");
    ASSERT_TRUE(refresh.Ok()) << refresh.output;
    EXPECT_EQ(PhoneContactSet(), both);
    EXPECT_EQ(PimContacts(), both);
    EXPECT_EQ(MappingRows(), 2);

    // After the refresh, fast syncs go on from the new anchors.
    WriteContact("5", PhoneCard("Ivan", "Petrov", "+44 7700 900505"));
    SyncOutcome after = Sync();
    ASSERT_TRUE(after.Ok()) << after.output;
    EXPECT_NE(after.output.find("two-way"), std::string::npos) << after.output;
    EXPECT_EQ(PimContacts().count("Ivan Petrov +44 7700 900505"), 1u);
}

// One-way from the client: the phone's changes reach the PIM, the PIM's changes wait on the
// server and reach the phone in its next two-way session, once (also through a second one-way
// session). A refresh from the client is refused (406) and changes nothing: the engine's slow
// sync keeps the PIM's items that the phone does not report.
TEST_F(SyncEvolutionTest, OneWayFromTheClientKeepsThePimsChangesForTheNextSession) {
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 900301"));
    WritePim({PimContact("p1", "Bob", "Kim", "+44 7700 900222")});
    StartServer();
    ConfigurePhone();
    {
        const SyncOutcome first = Sync();
        ASSERT_TRUE(first.Ok()) << first.output;
    }
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 111111"));
    WriteContact("50", PhoneCard("Dave", "Brown", "+44 7700 900302"));
    Sim("edit " + Quote(PimStore().string()) + " update XCARD p1 CELL_PHONE=\"+44 7700 222222\"");
    Sim("edit " + Quote(PimStore().string()) +
        " add XCARD p7 NAME_GIVEN=Grace NAME_FAMILY=Hopper "
        "NAME_FORMATTED=\"Grace Hopper\" CELL_PHONE=\"+44 7700 900707\"");
    const std::multiset<std::string> phoneBefore = {
        "Bob Kim +44 7700 900222", "Carol White +44 7700 111111", "Dave Brown +44 7700 900302"};
    for (int round = 0; round < 2; ++round) {
        SyncOutcome oneWay = Sync("one-way-from-client");
        ASSERT_TRUE(oneWay.Ok()) << oneWay.output;
        EXPECT_EQ(PhoneContactSet(), phoneBefore) << oneWay.output;
    }
    EXPECT_EQ(PimContacts().count("Carol White +44 7700 111111"), 1u);
    EXPECT_EQ(PimContacts().count("Dave Brown +44 7700 900302"), 1u);

    SyncOutcome twoWay = Sync();
    ASSERT_TRUE(twoWay.Ok()) << twoWay.output;
    EXPECT_EQ(twoWay.output.find("slow"), std::string::npos) << twoWay.output;
    const std::multiset<std::string> all = {"Bob Kim +44 7700 222222", "Carol White +44 7700 111111",
                                            "Dave Brown +44 7700 900302",
                                            "Grace Hopper +44 7700 900707"};
    EXPECT_EQ(PhoneContactSet(), all) << twoWay.output << ServerLog();
    EXPECT_EQ(PimContacts(), all);
    EXPECT_EQ(MappingRows(), 4);

    const std::string pimBefore = ReadFile(PimStore());
    SyncOutcome refresh = Sync("refresh-from-client");
    EXPECT_FALSE(refresh.Ok()) << refresh.output;
    EXPECT_NE(refresh.output.find("406"), std::string::npos) << refresh.output;
    EXPECT_EQ(ReadFile(PimStore()), pimBefore);
    SyncOutcome after = Sync();
    ASSERT_TRUE(after.Ok()) << after.output;
    EXPECT_EQ(PhoneContactSet(), all);
    EXPECT_EQ(PimContacts(), all);
}

// The server's own store is lost (a new file): the phone refuses the server's anchors and goes
// over to a slow sync on its own. That session is given up before anything reaches the engine
// (its whole set would be taken as changes of a fast session and undo the PIM's change); the
// phone's next session is slow and pairs both sides, and the PIM's change reaches the phone.
TEST_F(SyncEvolutionTest, APhoneThatRefusesTheServersAnchorsUndoesNoChangeOfThePim) {
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 900301"));
    WritePim({PimContact("p1", "Bob", "Kim", "+44 7700 900222")});
    StartServer();
    ConfigurePhone();
    {
        const SyncOutcome first = Sync();
        ASSERT_TRUE(first.Ok()) << first.output;
    }
    m_server.reset();
    for (const char* file : {"syncml.db", "syncml.db-wal", "syncml.db-shm"}) {
        fs::remove(m_root / file);
    }
    StartServer();
    ConfigurePhone();
    Sim("edit " + Quote(PimStore().string()) + " update XCARD p1 CELL_PHONE=\"+44 7700 222222\"");
    const std::multiset<std::string> all = {"Bob Kim +44 7700 222222",
                                            "Carol White +44 7700 900301"};
    for (int session = 0; session < 2; ++session) {
        const SyncOutcome outcome = Sync();
        EXPECT_EQ(PimContacts(), all) << outcome.output << ServerLog();
    }
    EXPECT_EQ(PhoneContactSet(), all);
    EXPECT_EQ(MappingRows(), 2);
}

// The transports: encodings, logins and message sizes. Each row runs a slow sync of a few
// contacts and one larger than a message both ways, then a fast sync with one change.
struct TransportCase {
    const char* name;
    PhoneSettings phone;
    std::vector<std::string> server;
};

class SyncEvolutionTransportTest : public SyncEvolutionTest,
                                   public ::testing::WithParamInterface<TransportCase> {};

TEST_P(SyncEvolutionTransportTest, ItemsOfAnySizeTravelBothWays) {
    const TransportCase& c = GetParam();
    const std::string bigNote(20000, 'n');
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 900301", bigNote));
    WriteContact("2", PhoneCard("Dave", "Brown", "+44 7700 900302"));
    json big = PimContact("p2", "Erin", "Stone", "+44 7700 900444");
    big["params"]["COMMENT"] = std::string(15000, 'p');
    WritePim({PimContact("p1", "Bob", "Kim", "+44 7700 900222"), big});
    StartServer(c.server);
    ConfigurePhone(c.phone);
    SyncOutcome first = Sync();
    ASSERT_TRUE(first.Ok()) << first.output;
    const std::multiset<std::string> all = {
        "Bob Kim +44 7700 900222", "Carol White +44 7700 900301", "Dave Brown +44 7700 900302",
        "Erin Stone +44 7700 900444"};
    EXPECT_EQ(PhoneContactSet(), all);
    EXPECT_EQ(PimContacts(), all);
    bool pimHasBigNote = false;
    for (const json& item : PimItems()) {
        pimHasBigNote = pimHasBigNote || item["params"].value("COMMENT", "") == bigNote;
    }
    EXPECT_TRUE(pimHasBigNote) << "the phone's large contact did not arrive whole";
    bool phoneHasBigNote = false;
    for (const auto& entry : fs::directory_iterator(Contacts())) {
        // Long lines are folded: the note is whole once they are unfolded.
        std::string text = ReadFile(entry.path()), unfolded;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
                (text[i + 2] == ' ' || text[i + 2] == '\t')) {
                i += 2;
            } else if (text[i] == '\n' && i + 1 < text.size() &&
                       (text[i + 1] == ' ' || text[i + 1] == '\t')) {
                i += 1;
            } else {
                unfolded += text[i];
            }
        }
        phoneHasBigNote =
            phoneHasBigNote ||
            unfolded.find("NOTE:" + std::string(15000, 'p') + "\r") != std::string::npos ||
            unfolded.find("NOTE:" + std::string(15000, 'p') + "\n") != std::string::npos;
    }
    EXPECT_TRUE(phoneHasBigNote) << "the PIM's large contact did not arrive whole";

    WriteContact("2", PhoneCard("Dave", "Brown", "+44 7700 123123"));
    SyncOutcome second = Sync();
    ASSERT_TRUE(second.Ok()) << second.output;
    EXPECT_EQ(PimContacts().count("Dave Brown +44 7700 123123"), 1u);
    EXPECT_EQ(PimContacts().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, SyncEvolutionTransportTest,
    ::testing::Values(TransportCase{"XmlMd5", {"ann", "secret", "md5", false, 150000}, {}},
                      TransportCase{"WbxmlBasic", {"ann", "secret", "basic", true, 150000}, {}},
                      TransportCase{"SmallMessagesXml", {"ann", "secret", "md5", false, 4000}, {}},
                      TransportCase{"SmallMessagesWbxml",
                                    {"ann", "secret", "basic", true, 4000},
                                    {"--max-msg-size", "8192"}}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return info.param.name; });

TEST_F(SyncEvolutionTest, AWrongPasswordIsRefusedAndChangesNothing) {
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 900301"));
    WritePim({PimContact("p1", "Bob", "Kim", "+44 7700 900222")});
    StartServer();
    for (const char* auth : {"md5", "basic"}) {
        SCOPED_TRACE(auth);
        ConfigurePhone({"ann", "wrong", auth, false, 150000});
        const std::string pimBefore = ReadFile(PimStore());
        SyncOutcome refused = Sync("slow");
        EXPECT_FALSE(refused.Ok()) << refused.output;
        EXPECT_NE(refused.output.find("401"), std::string::npos) << refused.output;
        // Nothing reached the engine: no session for the PIM, no mapping, the stores unchanged.
        EXPECT_EQ(refused.pimOutput.find("with device"), std::string::npos) << refused.pimOutput;
        EXPECT_EQ(ReadFile(PimStore()), pimBefore);
        EXPECT_EQ(MappingRows(), 0);
        EXPECT_EQ(PhoneContacts().size(), 1u);
    }
    ConfigurePhone({"ann", "secret", "md5", false, 150000});
    {
        const SyncOutcome first = Sync();
        ASSERT_TRUE(first.Ok()) << first.output;
    }
    EXPECT_EQ(MappingRows(), 2);
}

TEST_F(SyncEvolutionTest, AThousandContactsGoThroughOnceAndFastSyncsSendNothing) {
    for (int i = 0; i < 1000; ++i) {
        char phone[32];
        std::snprintf(phone, sizeof phone, "+44 7700 %06d", i);
        WriteContact(std::to_string(i + 1),
                     PhoneCard("Given" + std::to_string(i), "Family", phone));
    }
    StartServer();
    ConfigurePhone();
    SyncOutcome first = Sync();
    ASSERT_TRUE(first.Ok()) << first.output;
    const std::multiset<std::string> pim = PimContacts();
    EXPECT_EQ(pim.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(pim.begin(), pim.end()).size(), 1000u);
    EXPECT_EQ(MappingRows(), 1000);
    SyncOutcome second = Sync();
    ASSERT_TRUE(second.Ok()) << second.output;
    EXPECT_EQ(second.pimOutput.find("  received  "), std::string::npos);
    EXPECT_EQ(PimContacts().size(), 1000u);
    EXPECT_EQ(PhoneContacts().size(), 1000u);
}

// Events and tasks through the calendar database, in iCalendar 2.0 and in vCalendar 1.0 (with
// vCard 2.1 for contacts), on the phone and on the wire: a slow sync both ways, changes on both
// sides, then sessions with nothing to carry that send nothing and rewrite no file on either
// side.
struct CalendarCase {
    const char* name;
    std::string contactsFormat, calendarFormat;
    bool vcal;
};

class SyncEvolutionCalendarTest : public SyncEvolutionTest,
                                  public ::testing::WithParamInterface<CalendarCase> {
protected:
    // A day relative to today, as "YYYYMMDD" (the engine synchronises a window around now).
    static std::string Day(int fromToday) {
        const std::time_t t = std::time(nullptr) + fromToday * 86400;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[16];
        std::strftime(text, sizeof text, "%Y%m%d", &tm);
        return text;
    }
    std::string Wrap(const std::string& components) const {
        return std::string("BEGIN:VCALENDAR\r\nVERSION:") + (GetParam().vcal ? "1.0" : "2.0") +
               "\r\nPRODID:-//Test//EN\r\n" + components + "END:VCALENDAR\r\n";
    }
    std::string Uid(const std::string& summary) const {
        return GetParam().vcal ? std::string() : "UID:" + summary + "@phone\r\n";
    }
    std::string Event(const std::string& summary, const std::string& day,
                      const std::string& location) const {
        return Wrap("BEGIN:VEVENT\r\n" + Uid(summary) + "DTSTART:" + day + "T090000Z\r\nDTEND:" +
                    day + "T100000Z\r\nSUMMARY:" + summary + "\r\nLOCATION:" + location +
                    "\r\nEND:VEVENT\r\n");
    }
    std::string Task(const std::string& summary, const std::string& day) const {
        return Wrap("BEGIN:VTODO\r\n" + Uid(summary) + "DUE:" + day + "T170000Z\r\nSUMMARY:" +
                    summary + "\r\nEND:VTODO\r\n");
    }
    void WriteCalendar(const std::string& file, const std::string& text) {
        std::ofstream(Calendar() / file, std::ios::binary) << text;
    }
    std::map<std::string, std::string> PhoneCalendarFiles() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(Calendar())) {
            out[entry.path().filename().string()] = ReadFile(entry.path());
        }
        return out;
    }
    // The phone's events and tasks as "SUMMARY|LOCATION".
    std::multiset<std::string> PhoneCalendar() const {
        std::multiset<std::string> out;
        for (const auto& [file, text] : PhoneCalendarFiles()) {
            std::string summary, location;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (line.rfind("SUMMARY", 0) == 0) {
                    summary = line.substr(line.find(':') + 1);
                } else if (line.rfind("LOCATION", 0) == 0) {
                    location = line.substr(line.find(':') + 1);
                }
            }
            out.insert(summary + "|" + location);
        }
        return out;
    }
    // The PIM's events and tasks that are not deleted, as "SUMMARY|LOCATION".
    std::multiset<std::string> PimCalendar() const {
        std::multiset<std::string> out;
        for (const json& item : PimItems()) {
            if ((item["type"] != "XEVENT" && item["type"] != "XTODO") ||
                item.value("state", "") == "deleted") {
                continue;
            }
            out.insert(item["params"].value("SUMMARY", "") + "|" +
                       item["params"].value("LOCATION", ""));
        }
        return out;
    }
    // The row of SyncEvolution's summary table for `source`.
    static std::string Row(const std::string& output, const std::string& source) {
        const size_t at = output.find(" " + source + " |");
        return at == std::string::npos ? std::string()
                                       : output.substr(at, output.find('\n', at) - at);
    }
};

TEST_P(SyncEvolutionCalendarTest, EventsAndTasksTravelBothWaysAndQuietSessionsSendNothing) {
    const CalendarCase& c = GetParam();
    WriteCalendar("1", Event("Dentist", Day(3), "Main Street"));
    WriteCalendar("2", Task("Tax return", Day(5)));
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 900301"));
    const json meeting = {{"type", "XEVENT"},
                          {"luid", "e1"},
                          {"state", "new"},
                          {"modified", "20261218T090000Z"},
                          {"params",
                           {{"SUMMARY", "Team meeting"},
                            {"LOCATION", "Room 1"},
                            {"TIME_START", Day(1) + "T090000Z"},
                            {"TIME_END", Day(1) + "T100000Z"}}}};
    WritePim({meeting, PimContact("p1", "Bob", "Kim", "+44 7700 900222")});
    StartServer();
    PhoneSettings phone;
    phone.contactsFormat = c.contactsFormat;
    phone.calendarFormat = c.calendarFormat;
    phone.syncInDatabaseFormat = true;
    ConfigurePhone(phone, true);

    SyncOutcome first = Sync({}, "contacts calendar");
    ASSERT_TRUE(first.Ok()) << first.output;
    const std::multiset<std::string> all = {"Dentist|Main Street", "Tax return|",
                                            "Team meeting|Room 1"};
    EXPECT_EQ(PhoneCalendar(), all);
    EXPECT_EQ(PimCalendar(), all);
    EXPECT_EQ(PimContacts().size(), 2u);

    // Changes on both sides: an update on each, a deletion on the phone.
    std::string dentist;
    for (const auto& [file, text] : PhoneCalendarFiles()) {
        if (text.find("SUMMARY:Dentist") != std::string::npos) {
            dentist = file;
        }
    }
    ASSERT_FALSE(dentist.empty());
    WriteCalendar(dentist, Event("Dentist", Day(4), "High Street"));
    fs::remove(Calendar() / "2");
    Sim("edit " + Quote(PimStore().string()) + " update XEVENT e1 LOCATION=\"Room 2\"");
    SyncOutcome second = Sync({}, "contacts calendar");
    ASSERT_TRUE(second.Ok()) << second.output;
    const std::multiset<std::string> changed = {"Dentist|High Street", "Team meeting|Room 2"};
    EXPECT_EQ(PhoneCalendar(), changed);
    EXPECT_EQ(PimCalendar(), changed);

    // Nothing changed since: the next sessions carry nothing either way and leave the phone's
    // files as they were.
    for (int quiet = 0; quiet < 2; ++quiet) {
        SCOPED_TRACE(quiet);
        const std::map<std::string, std::string> calendarBefore = PhoneCalendarFiles();
        const std::map<std::string, std::string> contactsBefore = PhoneContacts();
        SyncOutcome none = Sync({}, "contacts calendar");
        ASSERT_TRUE(none.Ok()) << none.output;
        EXPECT_NE(none.output.find("two-way"), std::string::npos) << none.output;
        EXPECT_EQ(none.pimOutput.find("  received  "), std::string::npos) << none.pimOutput;
        for (const char* source : {"calendar", "contacts"}) {
            EXPECT_NE(Row(none.output, source)
                          .find("|  0  |  0  |  0  |  0  |  0  |  0  |  0  |  0  |  0  |"),
                      std::string::npos)
                << none.output;
        }
        EXPECT_EQ(PhoneCalendarFiles(), calendarBefore);
        EXPECT_EQ(PhoneContacts(), contactsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SyncEvolutionCalendarTest,
    ::testing::Values(CalendarCase{"ICalendarVCard3", "text/vcard", "text/calendar", false},
                      CalendarCase{"VCalendarVCard21", "text/x-vcard", "text/x-vcalendar", true}),
    [](const ::testing::TestParamInfo<CalendarCase>& info) { return info.param.name; });

// A client dropped in the middle of a session, through a relay: its RespURI names the relay, so
// every message of the session passes it. Each row names the client's message that is lost and
// whether it still reached the server before the answer was lost: its Sync package (the engine
// ran the session's SyncDone, the client got none of the server's package), its Map (the client
// took the server's whole package), its Map with the answer lost (the server ended the session
// well, the client does not know). The dropped session carries changes of both sides and a
// deletion of the PIM; between it and the next both sides change an item again; the good
// sessions that follow lose and double nothing.
struct DropCase {
    const char* name;
    const char* trigger;
    bool delivered;
    bool restart = false;  // halyard-syncml is restarted before the phone comes back
};

void PrintTo(const DropCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncEvolutionDropTest : public SyncEvolutionTest,
                              public ::testing::WithParamInterface<DropCase> {};

TEST_P(SyncEvolutionDropTest, AClientThatDropsOutMidSessionIsFollowedByAGoodSession) {
    const DropCase& c = GetParam();
    for (int i = 0; i < 40; ++i) {
        WriteContact(std::to_string(i + 1), PhoneCard("Given" + std::to_string(i), "Family",
                                                      "+44 7700 9004" + std::to_string(10 + i)));
    }
    WritePim({PimContact("p1", "Bob", "Kim", "+44 7700 900222")});
    DroppingProxy proxy;
    const std::string relay = "http://127.0.0.1:" + std::to_string(proxy.Port()) + "/sync";
    StartServer({"--url", relay});
    proxy.SetServerPort(std::stoi(m_url.substr(m_url.rfind(':') + 1)));
    m_url = relay;
    ConfigurePhone({"ann", "secret", "md5", false, 3000});
    ASSERT_EQ(Phone("--configure retryDuration=0 peer").exitCode, 0);
    {
        const SyncOutcome first = Sync();
        ASSERT_TRUE(first.Ok()) << first.output;
    }
    ASSERT_EQ(PimContacts().size(), 41u);

    // Changes on both sides, then the session that is dropped.
    WriteContact("1", PhoneCard("Given0", "Family", "+44 7700 000001"));
    WriteContact("100", PhoneCard("Nina", "Simone", "+44 7700 900100"));
    Sim("edit " + Quote(PimStore().string()) + " update XCARD p1 CELL_PHONE=\"+44 7700 555555\"");
    Sim("edit " + Quote(PimStore().string()) +
        " add XCARD p7 NAME_GIVEN=Grace NAME_FAMILY=Hopper "
        "NAME_FORMATTED=\"Grace Hopper\" CELL_PHONE=\"+44 7700 900707\"");
    std::string given5;
    for (const json& item : PimItems()) {
        if (item["params"].value("NAME_GIVEN", "") == "Given5") {
            given5 = item["luid"];
        }
    }
    ASSERT_FALSE(given5.empty());
    Sim("edit " + Quote(PimStore().string()) + " delete XCARD " + given5);
    proxy.Arm(c.trigger, c.delivered);
    const SyncOutcome dropped = Sync();
    EXPECT_FALSE(dropped.Ok()) << dropped.output;
    EXPECT_TRUE(proxy.Dropped());
    proxy.Disarm();
    if (c.restart) {
        // What the session left for the phone is kept across a restart of the server.
        m_server.reset();
        StartServer({"--url", relay});
        proxy.SetServerPort(std::stoi(m_url.substr(m_url.rfind(':') + 1)));
        m_url = relay;
    }

    // The same items change again on both sides before the phone comes back.
    WriteContact("1", PhoneCard("Given0", "Family", "+44 7700 000002"));
    Sim("edit " + Quote(PimStore().string()) + " update XCARD p1 CELL_PHONE=\"+44 7700 666666\"");
    SyncOutcome after = Sync();
    ASSERT_TRUE(after.Ok()) << after.output;
    // The phone resumes the session that broke off; the engine goes on from its anchors
    // instead of pairing both sides by content in a slow sync.
    EXPECT_EQ(after.output.find("slow"), std::string::npos) << after.output;
    // A resuming phone sends what it changed since in the session after it.
    SyncOutcome next = Sync();
    ASSERT_TRUE(next.Ok()) << next.output;
    EXPECT_EQ(next.output.find("slow"), std::string::npos) << next.output;
    const std::multiset<std::string> phone = PhoneContactSet();
    EXPECT_EQ(phone, PimContacts()) << after.output << next.output << ServerLog();
    EXPECT_EQ(phone.count("Given0 Family +44 7700 000002"), 1u);
    EXPECT_EQ(phone.count("Bob Kim +44 7700 666666"), 1u);
    EXPECT_EQ(phone.count("Nina Simone +44 7700 900100"), 1u);
    EXPECT_EQ(phone.count("Grace Hopper +44 7700 900707"), 1u);
    EXPECT_EQ(phone.count("Given5 Family +44 7700 900415"), 0u);
    EXPECT_EQ(phone.size(), 42u);
    EXPECT_EQ(MappingRows(), 42);
}

INSTANTIATE_TEST_SUITE_P(
    Drops, SyncEvolutionDropTest,
    ::testing::Values(DropCase{"BeforeTheEngineRan", "<Sync>", false},
                      DropCase{"AfterTheEngineRan", "<Sync>", true},
                      DropCase{"BeforeTheMapArrived", "<Map>", false},
                      DropCase{"AfterTheMapArrived", "<Map>", true},
                      DropCase{"BeforeTheMapArrivedAndARestart", "<Map>", false, true}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

}  // namespace
}  // namespace halyard::testing

namespace halyard::testing {
namespace {

// The text of the demo's output from the line `from` up to the line `to` (or its end).
std::string Between(const std::string& out, const std::string& from, const std::string& to) {
    const size_t start = out.find(from);
    if (start == std::string::npos) {
        return {};
    }
    const size_t end = out.find(to, start);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// `make demo`: SyncEvolution as the phone, halyard-syncml, the service and halyard-vdir over the
// demo's vdir, in three sessions: slow, fast with changes on both sides, fast with none.
TEST(PhoneDemoTest, TheDemoSynchronisesThePhoneWithTheVdirAndAQuietSessionChangesNothing) {
    if (SourceDir().empty()) {
        GTEST_SKIP() << "HALYARD_SOURCE_DIR is not set";
    }
    TempEnvironment env;
    const fs::path folder = fs::path(env.Root()) / "demo";
    const ProgramResult r =
        RunCommand("env HALYARD_DEMO_DIR=" + Quote(folder.string()) + " " +
                       Quote(SourceDir() + "/scripts/demo") + " " + Quote(BuildDir()),
                   env.Root(), 240);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    size_t good = 0;
    for (size_t at = 0;
         (at = r.out.find("synchronization completed successfully", at)) != std::string::npos;
         ++at) {
        ++good;
    }
    EXPECT_EQ(good, 3u) << r.out;
    // What each side brought arrived on the other: the phone's new contact in the vdir, the
    // vdir's deletion on the phone, Bob (alike on both) once on each side.
    std::string vdir, phone;
    for (const auto& e : fs::directory_iterator(folder / "vdir" / "contacts")) {
        vdir += ReadFile(e.path());
    }
    for (const auto& e : fs::directory_iterator(folder / "phone" / "contacts")) {
        phone += ReadFile(e.path());
    }
    EXPECT_NE(vdir.find("FN:Frank Miller"), std::string::npos);
    EXPECT_NE(vdir.find("+44 7700 333333"), std::string::npos);
    EXPECT_NE(phone.find("+44 7700 444444"), std::string::npos);
    EXPECT_EQ(phone.find("FN:Erin Stone"), std::string::npos);
    EXPECT_EQ(vdir.find("FN:Bob Kim"), vdir.rfind("FN:Bob Kim"));
    EXPECT_EQ(phone.find("FN:Bob Kim"), phone.rfind("FN:Bob Kim"));
    // The events went both ways through iCalendar.
    std::string vdirEvents, phoneEvents;
    for (const auto& e : fs::directory_iterator(folder / "vdir" / "calendar")) {
        vdirEvents += ReadFile(e.path());
    }
    for (const auto& e : fs::directory_iterator(folder / "phone" / "calendar")) {
        phoneEvents += ReadFile(e.path());
    }
    EXPECT_NE(vdirEvents.find("SUMMARY:Dentist"), std::string::npos);
    EXPECT_NE(phoneEvents.find("SUMMARY:Team meeting"), std::string::npos);
    // The all-day event stays on dates, the weekly one in its zone, on the side it went to.
    EXPECT_NE(vdirEvents.find("SUMMARY:Holiday"), std::string::npos) << vdirEvents;
    EXPECT_NE(vdirEvents.find("DTSTART;VALUE=DATE:"), std::string::npos) << vdirEvents;
    EXPECT_NE(phoneEvents.find("SUMMARY:Standup"), std::string::npos) << phoneEvents;
    EXPECT_NE(phoneEvents.find("DTSTART;TZID=Europe/Berlin:"), std::string::npos) << phoneEvents;
    EXPECT_NE(phoneEvents.find("RRULE:FREQ=WEEKLY"), std::string::npos) << phoneEvents;
    // The files that changed in the fast session are those of the changes it carried, and
    // none of the events that nobody touched.
    const std::string changed2 =
        Between(r.out, "=== Session 2: files that changed", "=== Session 2: the mapping table");
    std::vector<std::string> listed = LinesStartingWith(changed2, "  ");
    for (std::string& line : listed) {
        // The vdir names the files it creates itself: keep what they hold.
        const size_t from = line.find("contacts/"), to = line.find(".vcf: ");
        if (from != std::string::npos && to != std::string::npos) {
            line.replace(from, to - from, "contacts/*");
        }
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed,
              (std::vector<std::string>{
                  "  changed  contacts/*.vcf: Carol White", "  changed  contacts/5: Dave Brown",
                  "  new      contacts/*.vcf: Frank Miller", "  removed  contacts/4"}))
        << changed2;

    // The session after it has nothing to carry: nothing is sent either way, for contacts and
    // for the events that went both ways in the first session, and no file changes.
    const std::string phone3 =
        Between(r.out, "=== Session 3: the phone (SyncEvolution)", "=== Session 3: the PIM side");
    const std::vector<std::string> rows3 = LinesStartingWith(phone3, "|  ");
    std::vector<std::string> sources3;
    for (const std::string& row : rows3) {
        if (row.find(" calendar |") != std::string::npos ||
            row.find(" contacts |") != std::string::npos) {
            sources3.push_back(row);
            EXPECT_NE(row.find("|  0  |  0  |  0  |  0  |  0  |  0  |  0  |  0  |  0  |"),
                      std::string::npos)
                << phone3;
        }
    }
    EXPECT_EQ(sources3.size(), 2u) << phone3;
    const std::string pim3 =
        Between(r.out, "=== Session 3: the PIM side", "=== Session 3: files that changed");
    EXPECT_NE(pim3.find("0 item(s) sent, 0 received"), std::string::npos) << pim3;
    EXPECT_EQ(pim3.find("  sent  "), std::string::npos) << pim3;
    EXPECT_EQ(pim3.find("  received  "), std::string::npos) << pim3;
    const std::string changed3 =
        Between(r.out, "=== Session 3: files that changed", "=== Session 3: the mapping table");
    EXPECT_EQ(LinesStartingWith(changed3, "  "), (std::vector<std::string>{"  (none)", "  (none)"}))
        << changed3;
}

}  // namespace
}  // namespace halyard::testing
