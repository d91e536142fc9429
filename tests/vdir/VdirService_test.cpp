// halyard-vdir against the engine service on a private bus with halyard-sim as the device: the
// first slow sync both ways, fast syncs with changes on both sides and a conflict, properties the
// engine does not map surviving rounds of edits on the device, two devices on the same
// collections, a collection that cannot be used, and a file edited while the engine removes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "connect/PimRole.h"
#include "toolbox/XObject.h"
#include "vdir/VdirFixture.h"
#include "vdir/VdirItemStore.h"

namespace halyard::testing {
namespace {

// The photo value is folded: the line starting with a space continues the one before it. Comparing
// files byte for byte therefore also demands that the folding is kept, not just the value.
const std::string kExtra =
    "X-ANNIVERSARY-NOTE:met in Lisbon\r\n"
    "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQEASABIAAD/"
    "2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoH\r\n"
    " BwYIDAoMDAsKCwsNDhIQDQ4RDgsLEBYQERMUFRUVDA8XGBYUGBIUFRT/2wBDAQMEBAUEBQkFBQkU\r\n";

// Known to the folder only, and unlike the device's "Dentist" event in summary and date, so the
// first sync has to copy each of the two across.
const std::string kMeeting =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:meeting-1\r\n"
    "DTSTAMP:20261201T080000Z\r\nDTSTART:20261221T090000Z\r\nDTEND:20261221T100000Z\r\n"
    "SUMMARY:Board meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST_F(VdirServiceTest, SlowSyncBothWaysThenFastSyncsCarryChangesOfBothSidesAndAConflict) {
    // Ann is on both sides with the same name and number, but only the file has the extra
    // properties. Bob exists only in the folder and Carol only on the device.
    PutFile(m_contacts / "ann.vcf", CardText("ann-uid", "Ann", "111", kExtra));
    PutFile(m_contacts / "bob.vcf", CardText("bob-uid", "Bob", "222"));
    PutFile(m_contacts / "displayname", "Personal\n");
    PutFile(m_calendar / "meeting.ics", kMeeting);
    const fs::path phone = AddDevice(
        "phone-1", {DeviceContact("c1", "Ann", "111"), DeviceContact("c2", "Carol", "333"),
                    DeviceEvent("e1", "Dentist", "20261222")});

    // --- 1: slow: each side gets what it lacks, the equal contact is paired ---
    Session s1 = Run(phone);
    ASSERT_EQ(s1.vdirExit, 0) << s1.vdirOut << s1.device.out;
    ASSERT_EQ(s1.device.exitCode, 0) << s1.device.out;
    EXPECT_NE(s1.device.out.find("SLOW sync"), std::string::npos) << s1.device.out;
    // A multiset keeps repeats, so an Ann that was added instead of paired would show up as a
    // second "Ann 111".
    EXPECT_EQ(FolderContacts(), (std::multiset<std::string>{"Ann 111", "Bob 222", "Carol 333"}));
    EXPECT_EQ(DeviceContacts(phone).size(), 3u);
    EXPECT_EQ(DeviceSummaries(phone), (std::multiset<std::string>{"Board meeting", "Dentist"}));
    size_t events = 0;
    for (const auto& [name, text] : Files(m_calendar)) {
        // The length is tested before substr, because size() - 4 would wrap around for a shorter
        // name. The event must arrive as exactly one .ics file.
        events += text.find("SUMMARY:Dentist") != std::string::npos && name.size() > 4 &&
                  name.substr(name.size() - 4) == ".ics";
    }
    EXPECT_EQ(events, 1u);
    // Pairing equal contacts must not rewrite the file; the extra properties are still there to
    // the byte.
    EXPECT_EQ(ReadFile(m_contacts / "ann.vcf"), CardText("ann-uid", "Ann", "111", kExtra));

    // --- changes on both sides; Ann is changed on both (ConflictRes 4: the device wins) ---
    DeviceEdit(phone, "update XCARD c1 CELL_PHONE=999");
    DeviceEdit(phone, "update XCARD c2 CELL_PHONE=3333");
    // Bob came to the phone in the first session, which gave him an identifier there, so it is
    // looked up by name.
    DeviceEdit(phone, "delete XCARD " + DeviceLuid(phone, "Bob"));
    std::this_thread::sleep_for(1100ms);  // the files' modification times move visibly
    // Ann now reads 999 on the phone and 555 in the file, which makes the conflict. Dave is new in
    // the folder, and the deleted meeting has to disappear from the phone.
    PutFile(m_contacts / "ann.vcf", CardText("ann-uid", "Ann", "555", kExtra));
    PutFile(m_contacts / "dave.vcf", CardText("dave-uid", "Dave", "444"));
    fs::remove(m_calendar / "meeting.ics");

    // --- 2: fast ---
    Session s2 = Run(phone);
    ASSERT_EQ(s2.vdirExit, 0) << s2.vdirOut << s2.device.out;
    EXPECT_NE(s2.device.out.find("FAST sync"), std::string::npos) << s2.device.out;
    EXPECT_EQ(FolderContacts(), (std::multiset<std::string>{"Ann 999", "Carol 3333", "Dave 444"}));
    EXPECT_FALSE(fs::exists(m_contacts / "bob.vcf"));
    // The winning 999 is merged onto the file as the user left it: 555 is replaced and the
    // unmapped properties stay.
    EXPECT_EQ(ReadFile(m_contacts / "ann.vcf"), CardText("ann-uid", "Ann", "999", kExtra));
    EXPECT_EQ(ReadFile(m_contacts / "displayname"), "Personal\n");
    std::set<std::string> onDevice;
    for (const auto& [luid, text] : DeviceContacts(phone)) {
        onDevice.insert(text);
    }
    EXPECT_EQ(onDevice, (std::set<std::string>{"Ann 999", "Carol 3333", "Dave 444"}));
    EXPECT_EQ(DeviceSummaries(phone), (std::multiset<std::string>{"Dentist"}));

    // --- 3: nothing changed: nothing sent, no item file read ---
    Session s3 = Run(phone);
    ASSERT_EQ(s3.vdirExit, 0) << s3.vdirOut;
    // The four files are Ann, Carol, Dave and the Dentist event; "displayname" is not counted as
    // an item. Zero read shows that what session 2 wrote was recorded as already seen.
    EXPECT_NE(s3.vdirOut.find("0 item(s) sent, 0 received; files: 4 listed, 0 read, 0 written"),
              std::string::npos)
        << s3.vdirOut;
}

TEST_F(VdirServiceTest, UnmappedPropertiesAndThePhotoSurviveThreeRoundsOfEditsOnTheDevice) {
    PutFile(m_contacts / "ann.vcf", CardText("ann-uid", "Ann", "100", kExtra));
    const fs::path phone = AddDevice("phone-1", {});
    ASSERT_EQ(Run(phone).vdirExit, 0);
    // Looked up once and used in all three rounds, so the phone's identifier for Ann has to stay
    // the same across the syncs.
    const std::string luid = DeviceLuid(phone, "Ann");
    ASSERT_FALSE(luid.empty());
    // Each round merges onto the file written by the round before, with the numbers 101, 102 and
    // 103, so a property lost or altered once would stay wrong in the later comparisons.
    for (int round = 1; round <= 3; ++round) {
        const std::string number = std::to_string(100 + round);
        DeviceEdit(phone, "update XCARD " + luid + " CELL_PHONE=" + number);
        Session s = Run(phone);
        ASSERT_EQ(s.vdirExit, 0) << s.vdirOut << s.device.out;
        EXPECT_EQ(ReadFile(m_contacts / "ann.vcf"), CardText("ann-uid", "Ann", number, kExtra))
            << "round " << round;
    }
}

TEST_F(VdirServiceTest, TwoDevicesOnTheSameCollectionsMakeNoDuplicates) {
    PutFile(m_contacts / "ann.vcf", CardText("ann-uid", "Ann", "111"));
    PutFile(m_contacts / "bob.vcf", CardText("bob-uid", "Bob", "222"));
    const fs::path one = AddDevice(
        "phone-1", {DeviceContact("c1", "Ann", "111"), DeviceContact("c2", "Carol", "333")});
    const fs::path two = AddDevice("phone-2", {});
    // Drops the identifiers, which differ from phone to phone, and keeps repeats so that a
    // duplicate contact is visible.
    auto contacts = [this](const fs::path& device) {
        std::multiset<std::string> all;
        for (const auto& [luid, text] : DeviceContacts(device)) {
            all.insert(text);
        }
        return all;
    };
    // The order matters: phone-1 brings Carol into the folder first, so the empty phone-2 can
    // receive all three contacts in a single session.
    for (const fs::path& device : {one, two}) {
        Session s = Run(device);
        ASSERT_EQ(s.vdirExit, 0) << s.vdirOut << s.device.out;
    }
    const std::multiset<std::string> first = {"Ann 111", "Bob 222", "Carol 333"};
    EXPECT_EQ(FolderContacts(), first);
    EXPECT_EQ(contacts(one), first);
    EXPECT_EQ(contacts(two), first);

    // A third session of the first device sends nothing either way.
    Session again = Run(one);
    ASSERT_EQ(again.vdirExit, 0) << again.vdirOut;
    EXPECT_NE(again.vdirOut.find("0 item(s) sent, 0 received"), std::string::npos) << again.vdirOut;
    EXPECT_EQ(FolderContacts(), first);
}

// Two phones that share contacts with the folder and with each other keep their own pairs: an
// edit on either reaches the one file of that contact.
TEST_F(VdirServiceTest, TwoDevicesWithOverlappingContactsKeepTheirPairs) {
    PutFile(m_contacts / "ann.vcf", CardText("ann-uid", "Ann", "111"));
    PutFile(m_contacts / "bob.vcf", CardText("bob-uid", "Bob", "222"));
    const fs::path one = AddDevice(
        "phone-1", {DeviceContact("c1", "Ann", "111"), DeviceContact("c2", "Carol", "333")});
    const fs::path two = AddDevice(
        "phone-2", {DeviceContact("d1", "Ann", "111"), DeviceContact("d2", "Erin", "555")});
    auto contacts = [this](const fs::path& device) {
        std::multiset<std::string> all;
        for (const auto& [luid, text] : DeviceContacts(device)) {
            all.insert(text);
        }
        return all;
    };
    // phone-1 runs twice because Erin reaches the folder only with phone-2's session. By then
    // phone-2 has all four contacts, and the last run brings Erin to phone-1.
    for (const fs::path& device : {one, two, one}) {
        Session s = Run(device);
        ASSERT_EQ(s.vdirExit, 0) << s.vdirOut << s.device.out;
    }
    const std::multiset<std::string> all = {"Ann 111", "Bob 222", "Carol 333", "Erin 555"};
    EXPECT_EQ(FolderContacts(), all);
    EXPECT_EQ(contacts(one), all);
    DeviceEdit(one, "update XCARD c2 CELL_PHONE=3330");
    // d1 is phone-2's own identifier for the Ann that phone-1 calls c1; both must lead to ann.vcf,
    // or the folder would end up with two Anns.
    DeviceEdit(two, "update XCARD d1 CELL_PHONE=1110");
    // First phone-1 delivers Carol 3330, then phone-2 fetches it and delivers Ann 1110, which
    // phone-1 fetches in the third run. The fourth run must leave everything as it is.
    for (const fs::path& device : {one, two, one, two}) {
        Session s = Run(device);
        ASSERT_EQ(s.vdirExit, 0) << s.vdirOut << s.device.out;
    }
    const std::multiset<std::string> edited = {"Ann 1110", "Bob 222", "Carol 3330", "Erin 555"};
    EXPECT_EQ(FolderContacts(), edited);
    EXPECT_EQ(contacts(one), edited);
    EXPECT_EQ(contacts(two), edited);
}

TEST_F(VdirServiceTest, AMissingCollectionFailsTheSessionAtSyncReqBeforeAnyChange) {
    PutFile(m_contacts / "ann.vcf", CardText("ann-uid", "Ann", "111"));
    const fs::path phone = AddDevice(
        "phone-1", {DeviceContact("c1", "Carol", "333"), DeviceEvent("e1", "Dentist", "20261222")});
    // The phone's data file is kept as raw text, so the comparison after the failed session
    // notices any change to it.
    const std::string before = ReadFile(phone);
    const fs::path missing = m_dir / "no-such-calendar";
    // Only events and tasks point to the missing folder; the contacts collection is usable, yet
    // its contacts must not be exchanged either.
    Session s = Run(phone, {"--events", missing.string(), "--tasks", missing.string()});
    EXPECT_NE(s.vdirExit, 0);
    EXPECT_NE(s.device.exitCode, 0);
    EXPECT_NE(s.vdirOut.find("collection " + missing.string() + " cannot be used"),
              std::string::npos)
        << s.vdirOut;
    EXPECT_EQ(ReadFile(phone), before);
    // The missing folder must not be created on the fly, and Carol must not have been written:
    // ann.vcf stays the only file in the contacts folder.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(Files(m_contacts).size(), 1u);
}

// The store of the session, with the user editing a file at the moment the engine removes it.
class EditWhileRemoving final : public connect::ItemStore {
public:
    // Keeps a reference to the store, which therefore has to outlive every call made through this
    // object.
    EditWhileRemoving(connect::ItemStore& store, fs::path file, std::string text)
        : m_store(store), m_file(std::move(file)), m_text(std::move(text)) {}
    // The overrides other than ApplyRemove hand their arguments and results straight through, so
    // the session runs against the real store.
    Text GetName() const override { return m_store.GetName(); }
    std::vector<int32_t> GetTypes() const override { return m_store.GetTypes(); }
    std::unique_ptr<CXObjectCapabilities> GetCapabilities(int32_t t) const override {
        return m_store.GetCapabilities(t);
    }
    bool BeginSession(const Text& d) override { return m_store.BeginSession(d); }
    bool CheckType(const Text& d, int32_t t) override { return m_store.CheckType(d, t); }
    bool ListItems(const Text& d, const std::vector<int32_t>& t,
                   std::vector<connect::ItemEntry>& i) override {
        return m_store.ListItems(d, t, i);
    }
    std::unique_ptr<CXObject> ReadItem(const Text& d, int32_t t, const Text& l,
                                       connect::ItemVersion v, connect::ItemState* s) override {
        return m_store.ReadItem(d, t, l, v, s);
    }
    bool ApplyAdd(const Text& d, const Text& e, const CXObject& x, Text& l, bool& p) override {
        return m_store.ApplyAdd(d, e, x, l, p);
    }
    connect::ApplyResult ApplyUpdate(const Text& d, const Text& l, const CXObject& x) override {
        return m_store.ApplyUpdate(d, l, x);
    }
    connect::ApplyResult ApplyRemove(const Text& d, int32_t t, const Text& l) override {
        // The LUID is the file name, which is how the removal of the chosen file is recognised.
        // The edit is written before the call goes on, so the store finds a file that differs from
        // the one it listed.
        if (ToUtf8(l) == m_file.filename().string()) {
            PutFile(m_file, m_text);
            // Counted so that the test can prove the edit really happened, and only once.
            ++m_edits;
        }
        return m_store.ApplyRemove(d, t, l);
    }
    bool ApplyRemoveAll(const Text& d, int32_t t) override { return m_store.ApplyRemoveAll(d, t); }
    Text GetAnchor(const Text& d, int32_t db) const override { return m_store.GetAnchor(d, db); }
    void SetAnchor(const Text& d, int32_t db, const Text& a) override {
        m_store.SetAnchor(d, db, a);
    }
    bool Commit(const Text& d, const std::vector<int32_t>& t) override {
        return m_store.Commit(d, t);
    }
    void Discard(const Text& d) override { m_store.Discard(d); }
    std::string LastError() const override { return m_store.LastError(); }
    int Edits() const { return m_edits; }

private:
    connect::ItemStore& m_store;
    fs::path m_file;
    std::string m_text;
    int m_edits = 0;
};

TEST_F(VdirServiceTest, AFileEditedWhileTheEngineRemovesItIsKeptAndReturnsToTheDevice) {
    PutFile(m_contacts / "ann.vcf", CardText("ann-uid", "Ann", "111"));
    PutFile(m_contacts / "bob.vcf", CardText("bob-uid", "Bob", "222"));
    const fs::path phone = AddDevice("phone-1", {});
    ASSERT_EQ(Run(phone).vdirExit, 0);
    DeviceEdit(phone, "delete XCARD " + DeviceLuid(phone, "Ann"));
    DeviceEdit(phone, "delete XCARD " + DeviceLuid(phone, "Bob"));
    // Puts time between the first session's record of the files and the edit, so that their
    // modification times differ.
    std::this_thread::sleep_for(200ms);

    // The connector in this process, so that the edit falls between GetData and Remove.
    vdir::VdirConfig config;
    config.name = "Test Laptop";
    // The store has to carry on from the first Run's state; with an empty one the phone would be a
    // new device and its deletions would mean nothing.
    config.statePath = m_env.Root() + "/state/halyard-vdir/state.sqlite";
    config.collections[XCARD] = m_contacts.string();
    config.collections[XEVENT] = m_calendar.string();
    config.collections[XTODO] = m_calendar.string();
    std::string error;
    std::unique_ptr<vdir::VdirItemStore> store = vdir::VdirItemStore::Open(config, nullptr, error);
    ASSERT_TRUE(store) << error;
    const std::string edited = CardText("ann-uid", "Ann", "111-edited");
    EditWhileRemoving editing(*store, m_contacts / "ann.vcf", edited);
    // Gathers the session's lines for the failure messages. It is declared before the role, which
    // is given a reference to it.
    struct Lines final : connect::SessionReport {
        void Line(const std::string& text) override { all += text + "\n"; }
        std::string all;
    } report;
    {
        // The role is attached before the simulated phone is started, so the connector is already
        // there when the phone syncs. The block ends the role before the counts are read and the
        // store is closed.
        connect::PimRole role(editing, report);
        ASSERT_TRUE(role.Attach(m_bus->Address())) << report.all;
        ChildProcess device(
            {BuildDir() + "/halyard-sim", "--bus-address", m_bus->Address(), phone.string()}, 60,
            true);
        EXPECT_TRUE(role.ServeOne(60)) << report.all;
        EXPECT_EQ(device.Wait(30s), 0);
    }
    EXPECT_EQ(editing.Edits(), 1) << report.all;
    // Only Ann counts as kept. Bob was deleted on the phone in the same way, but his file matched
    // the listing and was removed.
    EXPECT_EQ(store->GetCounts().kept, 1u);
    EXPECT_EQ(ReadFile(m_contacts / "ann.vcf"), edited);
    EXPECT_FALSE(fs::exists(m_contacts / "bob.vcf"));
    // Closes the state before the next Run opens it from another process. `editing` still refers
    // to the store and must not be called after this.
    store.reset();

    // The next session brings the kept contact back to the device, as it is now.
    Session s = Run(phone);
    ASSERT_EQ(s.vdirExit, 0) << s.vdirOut << s.device.out;
    std::set<std::string> contacts;
    for (const auto& [luid, text] : DeviceContacts(phone)) {
        contacts.insert(text);
    }
    // The phone had deleted both contacts: Ann returns with the edited number, while Bob is gone
    // on both sides.
    EXPECT_EQ(contacts, (std::set<std::string>{"Ann 111-edited"}));
}

}  // namespace
}  // namespace halyard::testing
