// Two phones of one family synchronised in turn with one PIM, in process: stateful stores on
// both sides (the PIM tracks per device what that device last saw, as a PIM connector does), whole
// sessions through the front objects, and the mapping rows each device keeps with the PIM's items.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "toolbox/XCard.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard::testing {
namespace {

constexpr char16_t kPimName[] = u"FamilyPIM";

// A contact's content: given and family name.
using Content = std::pair<std::string, std::string>;

// The UID is the sender's own LUID for the item. Removals pass empty content, so that such a blob
// carries just the LUID and two empty names.
Blob ContactBlob(const Text& uid, const Content& content) {
    std::unique_ptr<CXObject> item = CreateXObject(XCARD);
    item->SetUID(uid);
    item->AddValue(CXCard::PARAM_NAME_GIVEN, FromUtf8(content.first));
    item->AddValue(CXCard::PARAM_NAME_FAMILY, FromUtf8(content.second));
    return ItemBlob(*item);
}

Content ContentOf(const CXObject& item) {
    Text given, family;
    item.GetValue(CXCard::PARAM_NAME_GIVEN, given);
    item.GetValue(CXCard::PARAM_NAME_FAMILY, family);
    return {ToUtf8(given), ToUtf8(family)};
}

// Both sides announce the same two fields with the same limits, so a name that passes through the
// engine should come back unchanged and contents can be compared exactly.
Blob NameCapabilities() {
    CXObjectCapabilities caps;
    for (int32_t id : {CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_NAME_FAMILY}) {
        caps.SetMaxValueCount(id, 1);
        caps.SetMaxLength(id, 50);
        caps.SetAccess(id, 3);
    }
    return CapabilitiesBlob(caps);
}

// The parts of a sink that both sides answer alike.
class StoreSink : public ISyncDevice2 {
public:
    // The name doubles as the device's identity: the phones pass theirs to SyncReq, and the
    // mapping rows checked at the end are kept under it.
    HRESULT GetDeviceName(int32_t, Text* name, int32_t, int32_t* status) override {
        *name = m_name;
        *status = 200;
        return S_OK;
    }
    HRESULT SyncReq(int32_t, int32_t* status, int32_t, const Text& syncType, const Text&,
                    const Text&) override {
        // Remembered for the GetData that follows: in a slow sync the PIM sends all its items and
        // reports no removals.
        m_slow = syncType == u"201";
        *status = 200;
        return S_OK;
    }
    HRESULT RemoveAll(int32_t, int32_t, int32_t* status) override {
        *status = 200;
        return S_OK;
    }
    HRESULT GetCapabilities(int32_t, int32_t, Blob* blob, int32_t* status) override {
        *blob = NameCapabilities();
        *status = 200;
        return S_OK;
    }
    HRESULT AddDeviceId(int32_t, const Text& deviceId, int32_t* status) override {
        // The PIM keys its record of seen versions by this id, so it has to arrive before GetData
        // and SyncDone of the same session.
        m_peer = deviceId;
        *status = 200;
        return S_OK;
    }
    HRESULT NotifyChanges(int32_t, int32_t, int32_t, int32_t) override { return S_OK; }
    HRESULT Get(int32_t, const Text& luid, int32_t, Blob* blob, int32_t* status) override {
        auto it = m_items.find(luid);
        if (it == m_items.end()) {
            *status = 404;
            return E_FAIL;
        }
        *blob = ContactBlob(luid, it->second.content);
        *status = 200;
        return S_OK;
    }
    HRESULT Update(int32_t, int32_t, const Blob& blob, int32_t* status) override {
        std::unique_ptr<CXObject> item;
        EXPECT_TRUE(UndoSerialize(item, blob));
        auto it = m_items.find(OwnLuid(*item));
        // An update for an item that is not here means the engine paired the wrong LUIDs. The test
        // is marked as failed, but the sink still answers 200, so the session runs on and the
        // final contents show the effect.
        EXPECT_NE(it, m_items.end()) << ToUtf8(m_name) << " received an update of an unknown item";
        if (it != m_items.end()) {
            it->second.content = ContentOf(*item);
            // The new version makes the PIM pass the change on to the other phone. The changed
            // flag stays as it is, because this was not the user's edit and a phone must not
            // report it back.
            it->second.version = ++m_clock;
        }
        *status = 200;
        return S_OK;
    }
    HRESULT Remove(int32_t, int32_t, const Text& luid, int32_t* status) override {
        // The LUID is not put into m_deleted, so a phone does not send the removal back. Erasing
        // an item that is already gone does nothing.
        m_items.erase(luid);
        *status = 200;
        return S_OK;
    }
    HRESULT Add(int32_t, int32_t, const Blob& blob, int32_t* status) override {
        std::unique_ptr<CXObject> item;
        EXPECT_TRUE(UndoSerialize(item, blob));
        // Add and Create share one counter, so a LUID is not used again after a deletion. If the
        // PIM's user created two contacts, P1 and P2, the first one to come from a phone becomes
        // P3.
        const Text luid = m_prefix + FromUtf8(std::to_string(++m_nextLuid));
        m_items[luid] = {ContentOf(*item), ++m_clock, false};
        // The engine does not know the new LUID yet. The pair waits here until the end of the
        // session, when each side sends it through MapLUID; without it, later changes could not be
        // matched to this item.
        m_mapsDue.emplace_back(OwnLuid(*item), luid);
        *status = 200;
        return S_OK;
    }

    // What the user does on this side between sessions.
    Text Create(const Content& content) {
        const Text luid = m_prefix + FromUtf8(std::to_string(++m_nextLuid));
        m_items[luid] = {content, ++m_clock, true};
        return luid;
    }
    // The given name identifies the person and stays fixed; only the family name changes. If no
    // contact matches, Find records a failure and returns an empty LUID, on which at() throws.
    void Edit(const std::string& given, const std::string& family) {
        Item& item = m_items.at(Find(given));
        item.content.second = family;
        item.version = ++m_clock;
        item.changed = true;
    }
    void Delete(const std::string& given) {
        const Text luid = Find(given);
        m_items.erase(luid);
        // Read by the phone, which reports its deletions from this set. The PIM finds its own by
        // comparing m_seen with the items it still has.
        m_deleted.insert(luid);
    }

    // The contents, sorted; a duplicate shows as a repeated entry.
    std::vector<Content> Contents() const {
        std::vector<Content> contents;
        for (const auto& [luid, item] : m_items) {
            contents.push_back(item.content);
        }
        std::sort(contents.begin(), contents.end());
        return contents;
    }

protected:
    struct Item {
        Content content;
        int version = 0;
        bool changed = false;  // a change of the user's not yet reported (the phone's view)
    };
    StoreSink(Text name, Text prefix) : m_name(std::move(name)), m_prefix(std::move(prefix)) {}
    // The LUID this side gave the item the engine names.
    virtual Text OwnLuid(CXObject& item) = 0;
    Text Find(const std::string& given) const {
        for (const auto& [luid, item] : m_items) {
            if (item.content.first == given) {
                return luid;
            }
        }
        ADD_FAILURE() << "no contact " << given;
        return Text();
    }

    Text m_name;
    Text m_prefix;
    Text m_peer;
    bool m_slow = false;
    int m_clock = 0;
    int m_nextLuid = 0;
    std::map<Text, Item> m_items;
    std::set<Text> m_deleted;
    std::vector<std::pair<Text, Text>> m_mapsDue;  // (engine's LUID, own LUID)
};

// The PIM: reports to each device what changed since that device's last session.
class FamilyPim : public StoreSink {
public:
    FamilyPim() : StoreSink(kPimName, u"P") {}
    void SetEngine(std::shared_ptr<ISyncEngine> engine) { m_engine = std::move(engine); }

    HRESULT GetData(int32_t session, int32_t type, const Text&, const Text&, const Text&,
                    const std::vector<Text>& luids, int32_t* status) override {
        // A device's first session creates an empty map here, so every item counts as unknown to
        // it and is sent as an add.
        std::map<Text, int>& seen = m_seen[m_peer];
        int32_t st = 0;
        for (const auto& [luid, item] : m_items) {
            const auto known = seen.find(luid);
            if (m_slow || known == seen.end()) {
                EXPECT_EQ(S_OK, m_engine->Add(session, ContactBlob(luid, item.content), &st));
            } else if (item.version > known->second) {
                EXPECT_EQ(S_OK, m_engine->Update(session, ContactBlob(luid, item.content), &st));
            }
        }
        if (!m_slow) {
            // Collects the LUIDs this device knew and those the engine asks about. The set merges
            // the two lists, so an item named in both is removed only once.
            std::set<Text> gone;
            for (const auto& [luid, version] : seen) {
                gone.insert(luid);
            }
            gone.insert(luids.begin(), luids.end());
            for (const Text& luid : gone) {
                if (m_items.count(luid) == 0) {
                    EXPECT_EQ(S_OK, m_engine->Remove(session, ContactBlob(luid, {}), &st));
                }
            }
        }
        *status = 200;
        st = 200;
        return m_engine->DoSync(session, type, &st);
    }
    HRESULT SyncDone(int32_t session, int32_t) override {
        int32_t st = 200;
        // The pairs must go out before the engine's SyncDone below, while the session is still
        // open for the PIM.
        for (const auto& [old, luid] : m_mapsDue) {
            EXPECT_EQ(S_OK, m_engine->MapLUID(session, kPimName, XCARD, old, luid, &st));
        }
        m_mapsDue.clear();
        std::map<Text, int>& seen = m_seen[m_peer];
        // Rebuilt from scratch rather than amended: deleted items drop out and are not reported
        // again, and items this phone has just added or changed are recorded at their new version,
        // so they are not echoed to it.
        seen.clear();
        for (const auto& [luid, item] : m_items) {
            seen[luid] = item.version;
        }
        st = 200;
        return m_engine->SyncDone(session, &st);
    }

protected:
    Text OwnLuid(CXObject& item) override { return item.GetPimLuid(); }

private:
    std::shared_ptr<ISyncEngine> m_engine;
    std::map<Text, std::map<Text, int>> m_seen;  // per device: LUID -> version it last saw
};

// A phone: runs whole sessions, reporting its user's changes (everything in a slow sync).
class FamilyPhone : public StoreSink {
public:
    explicit FamilyPhone(const std::string& did) : StoreSink(FromUtf8(did), FromUtf8(did + "-")) {}

    // Nothing to send on request: Sync has already pushed the phone's changes before it calls
    // DoSync.
    HRESULT GetData(int32_t, int32_t, const Text&, const Text&, const Text&,
                    const std::vector<Text>&, int32_t* status) override {
        *status = 200;
        return S_OK;
    }
    HRESULT SyncDone(int32_t, int32_t) override { return S_OK; }

    // One whole session in fixed order: request, own changes, DoSync, SyncDone, mappings, close. A
    // fatal check returns from here early, leaving the anchor and the change marks as they were,
    // while the calling test goes on.
    void Sync(ISyncEngine& engine) {
        int32_t id = 0;
        int32_t status = 0;
        Text syncType = m_anchor == 0 ? u"201" : u"200";
        // The first session sends no last anchor and "1" as the next. The second sends "1" and
        // "2", so its last anchor equals the one stored before and a fast sync is possible.
        const Text last = m_anchor == 0 ? Text() : FromUtf8(std::to_string(m_anchor));
        const Text next = FromUtf8(std::to_string(m_anchor + 1));
        ASSERT_EQ(S_OK, engine.SyncReq(&id, m_name, last, next, 101, &syncType, u"", &status));
        ASSERT_NE(500, status);
        // Read after the call, because the engine may have changed the requested type. A phone
        // that asked for 200 but got 201 has to send everything.
        const bool slow = syncType == u"201";
        for (const auto& [luid, item] : m_items) {
            if (slow || item.changed) {
                // Only an item that was present at the end of the previous session has a pair to
                // update. A contact created since then is an add, although it is marked as changed
                // too.
                const bool known = !slow && m_synced.count(luid) != 0;
                status = 0;
                ASSERT_EQ(S_OK, known ? engine.Update(id, ContactBlob(luid, item.content), &status)
                                      : engine.Add(id, ContactBlob(luid, item.content), &status));
            }
        }
        // Deletions are reported in a fast sync only. The set is cleared at the end in either
        // case, so a slow sync forgets them.
        for (const Text& luid : m_deleted) {
            if (!slow) {
                ASSERT_EQ(S_OK, engine.Remove(id, ContactBlob(luid, {}), &status));
            }
        }
        status = 200;
        ASSERT_EQ(S_OK, engine.DoSync(id, 101, &status));
        ASSERT_EQ(200, status);
        ASSERT_EQ(S_OK, engine.SyncDone(id, &status));
        // The pairs were collected by Add while the engine delivered the PIM's items. They have to
        // be sent before AbortSync closes the session.
        for (const auto& [old, luid] : m_mapsDue) {
            status = 200;
            EXPECT_EQ(S_OK, engine.MapLUID(id, m_name, XCARD, old, luid, &status));
        }
        m_mapsDue.clear();
        EXPECT_EQ(S_OK, engine.AbortSync(id, 200));
        m_deleted.clear();
        m_synced.clear();
        for (auto& [luid, item] : m_items) {
            item.changed = false;
            // Includes the items received in this session, so a later edit of one of them goes out
            // as an update.
            m_synced.insert(luid);
        }
        ++m_anchor;
    }

protected:
    Text OwnLuid(CXObject& item) override { return item.GetDeviceLuid(); }

private:
    int m_anchor = 0;
    std::set<Text> m_synced;
};

class TwoDevicesTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The family's three clients only: the PIM's object attaches and advises first.
        device.reset();
        pim.reset();
        pimObject = NewPimObject();
        ann = PhoneObject(annPhone);
        ben = PhoneObject(benPhone);
        for (const char* did : {"phone-ann", "phone-ben"}) {
            AddDevice({{"SyncContacts", "1"}, {"ConflictRes", "0"}, {"FullSyncType", "0"}}, did);
        }
    }
    // The PIM needs the engine object in both directions: Advise lets the engine call the sink,
    // and SetEngine lets the sink answer with Add, Update and Remove on the same object.
    std::shared_ptr<ISyncEngine> NewPimObject() {
        std::shared_ptr<ISyncEngine> object = CreateSyncEngineObject();
        uint32_t cookie = 0;
        EXPECT_EQ(S_OK, object->Advise(family, &cookie));
        family->SetEngine(object);
        return object;
    }
    std::shared_ptr<ISyncEngine> PhoneObject(const std::shared_ptr<FamilyPhone>& phone) {
        std::shared_ptr<ISyncEngine> object = CreateSyncEngineObject();
        uint32_t cookie = 0;
        EXPECT_EQ(S_OK, object->Advise(phone, &cookie));
        return object;
    }
    void TearDown() override {
        ann.reset();
        ben.reset();
        pimObject.reset();
        // The PIM's sink shares ownership of the engine object, so resetting pimObject alone would
        // keep it alive past the fixture's own TearDown.
        family->SetEngine(nullptr);
        EngineFixture::TearDown();
    }

    std::shared_ptr<FamilyPim> family = std::make_shared<FamilyPim>();
    std::shared_ptr<ISyncEngine> pimObject;
    std::shared_ptr<FamilyPhone> annPhone = std::make_shared<FamilyPhone>("phone-ann");
    std::shared_ptr<FamilyPhone> benPhone = std::make_shared<FamilyPhone>("phone-ben");
    std::shared_ptr<ISyncEngine> ann;
    std::shared_ptr<ISyncEngine> ben;
};

// No person twice, in whatever version: a duplicate of an item, or an edit that became a copy.
bool OnePerPerson(const std::vector<Content>& contents) {
    std::set<std::string> people;
    for (const auto& [given, family] : contents) {
        if (!people.insert(given).second) {
            return false;
        }
    }
    return true;
}

// The lists are compared as text so that a failure prints them in full. Contents returns them
// sorted, so the expected lists must be written in sorted order too.
std::string Show(const std::vector<Content>& contents) {
    std::string text;
    for (const auto& [given, family] : contents) {
        text += given + " " + family + "; ";
    }
    return text;
}

// Each phone shares one contact with the PIM and brings one of its own, so the first slow sync has
// to match the shared one and exchange the rest. The first phone syncs before the second and thus
// ends round 1 without Dora, and round 2 without Eve and the edit of Dora. Round 3 brings those
// over; without it the stores would still differ.
TEST_F(TwoDevicesTest, TwoPhonesInTurnWithOnePimConvergeWithoutDuplicates) {
    family->Create({"Ann", "Kim"});
    family->Create({"Bob", "Roe"});
    annPhone->Create({"Ann", "Kim"});
    annPhone->Create({"Carl", "Ode"});
    benPhone->Create({"Bob", "Roe"});
    benPhone->Create({"Dora", "Lux"});

    // Edits before each of the first two rounds, on all three; the third round only carries.
    const std::vector<std::function<void()>> edits = {
        [] {},
        [&] {
            family->Edit("Ann", "Kim-Lee");
            family->Create({"Finn", "Hay"});
            // Bob came to this phone from the PIM in round 1, so the edit also tests the pair that
            // was made through MapLUID.
            annPhone->Edit("Bob", "Roe-Day");
            annPhone->Delete("Carl");
            benPhone->Edit("Dora", "Lux-Fay");
            benPhone->Create({"Eve", "Orr"});
        },
        [] {},
    };
    for (size_t round = 0; round < edits.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        edits[round]();
        annPhone->Sync(*ann);
        benPhone->Sync(*ben);
        // The stores may still differ in the middle of the test, so each round checks only for
        // duplicates; equality is checked after the last one.
        for (const StoreSink* store : std::initializer_list<const StoreSink*>{
                 family.get(), annPhone.get(), benPhone.get()}) {
            EXPECT_TRUE(OnePerPerson(store->Contents())) << Show(store->Contents());
        }
    }
    const std::vector<Content> expected = {{"Ann", "Kim-Lee"},
                                           {"Bob", "Roe-Day"},
                                           {"Dora", "Lux-Fay"},
                                           {"Eve", "Orr"},
                                           {"Finn", "Hay"}};
    EXPECT_EQ(Show(expected), Show(family->Contents())) << logs.Dump();
    EXPECT_EQ(Show(expected), Show(annPhone->Contents()));
    EXPECT_EQ(Show(expected), Show(benPhone->Contents()));

    // Each phone keeps its own pairs with the PIM's items: per PIM item one row for each phone.
    for (const char* did : {"phone-ann", "phone-ben"}) {
        SCOPED_TRACE(did);
        EXPECT_EQ(5, db.Count(std::string("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = '") +
                              did + "'"));
        // Joins a phone's rows to the PIM rows with the same ItemGUID. Five matches for five
        // contacts mean that each has one PIM partner; rows made for the other phone under the
        // same GUID would raise the count.
        EXPECT_EQ(5, db.Count("SELECT COUNT(*) FROM PIMDATARECORD p JOIN PIMDATARECORD d ON "
                              "d.ItemGUID = p.ItemGUID WHERE d.DID = '" +
                              std::string(did) + "' AND p.DID LIKE 'FamilyPIM%'"));
    }
}

// A database whose PIM rows an older engine kept under the plain PIM name, for one device: that
// device goes on with its pairs (edits arrive as updates, nothing is sent twice), and a second
// device that joins later leaves them alone.
TEST_F(TwoDevicesTest, ADatabaseWrittenForOneDeviceKeepsItsPairs) {
    family->Create({"Ann", "Kim"});
    family->Create({"Bob", "Roe"});
    annPhone->Create({"Ann", "Kim"});
    annPhone->Create({"Carl", "Ode"});
    annPhone->Sync(*ann);
    // Puts the rows into the older form after a normal first sync. The three are the two contacts
    // the PIM started with and the one it received from the phone.
    db.Exec("UPDATE PIMDATARECORD SET DID = 'FamilyPIM' WHERE DID LIKE 'FamilyPIM%'");
    ASSERT_EQ(3, db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = 'FamilyPIM'"));

    // One edit on each side, so the converted pairs are used in both directions. A lost pair would
    // show up as a repeated person or as an edit that did not arrive.
    family->Edit("Ann", "Kim-Lee");
    annPhone->Edit("Bob", "Roe-Day");
    annPhone->Sync(*ann);
    const std::vector<Content> expected = {{"Ann", "Kim-Lee"}, {"Bob", "Roe-Day"}, {"Carl", "Ode"}};
    EXPECT_EQ(Show(expected), Show(family->Contents()));
    EXPECT_EQ(Show(expected), Show(annPhone->Contents()));
    EXPECT_TRUE(
        logs.Contains("3 mapping rows of FamilyPIM for XCARD are now kept under the "
                      "device's own PIM key."))
        << logs.Dump();
    EXPECT_EQ(0, db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = 'FamilyPIM'"));

    // The second phone starts with a slow sync, which sends it all the PIM's items and adds its
    // own contact there. The first phone's pairs must survive this.
    benPhone->Create({"Dora", "Lux"});
    benPhone->Sync(*ben);
    // The edit comes after the second phone has joined. Both phones must receive it as an update
    // to the contact they already hold, and the first also gets Dora as a new one.
    family->Edit("Carl", "Ode-Sun");
    annPhone->Sync(*ann);
    benPhone->Sync(*ben);
    const std::vector<Content> all = {
        {"Ann", "Kim-Lee"}, {"Bob", "Roe-Day"}, {"Carl", "Ode-Sun"}, {"Dora", "Lux"}};
    EXPECT_EQ(Show(all), Show(family->Contents()));
    EXPECT_EQ(Show(all), Show(annPhone->Contents()));
    EXPECT_EQ(Show(all), Show(benPhone->Contents()));
}

}  // namespace
}  // namespace halyard::testing
