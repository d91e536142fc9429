// The vdir store on its own: which files a listing reads and how it reports them to a device,
// what it never touches, how updates merge onto the files, removals of files that changed, and
// collections that cannot be used.
#include "vdir/VdirItemStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/TempEnvironment.h"
#include "toolbox/XCard.h"
#include "toolbox/XObject.h"

namespace halyard::vdir {
namespace {

namespace fs = std::filesystem;
using connect::ApplyResult;
using connect::ItemEntry;
using connect::ItemState;
using connect::ItemVersion;

// Fields are laid out in a fixed order with CRLF endings because tests compare whole files with
// this text byte for byte. `extra` lands directly before END:VCARD, so a non-empty value has to
// bring its own closing CRLF or the two lines would run together.
std::string Card(const std::string& uid, const std::string& given, const std::string& phone,
                 const std::string& extra = "") {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + given + " Lee\r\nN:Lee;" +
           given + ";;;\r\nTEL;TYPE=CELL:" + phone + "\r\n" + extra + "END:VCARD\r\n";
}

// Binary mode keeps the CRLFs as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so tests that care about existence ask fs::exists as well.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Put(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next line lists it. An existing file is truncated and rewritten in place, unlike
    // the rename used in the listing test.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class VdirItemStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder has to exist before a session checks or lists it; the case "missing" further
        // down shows the refusal otherwise.
        fs::create_directories(m_contacts);
        m_config.name = "test pim";
        m_config.statePath = m_env.Root() + "/state/state.sqlite";
        m_config.collections[XCARD] = m_contacts.string();
        Reopen();
    }
    // Opens a store on the current m_config, so a test changes the config first and then calls
    // this. The state path stays the same across reopenings, and m_notices is not cleared. A
    // failed ASSERT leaves only this function, not the test body that called it.
    void Reopen() {
        std::string error;
        m_store = VdirItemStore::Open(
            m_config, [this](const std::string& line) { m_notices.push_back(line); }, error);
        ASSERT_TRUE(m_store) << error;
    }
    // One listing for the device: LUID -> state.
    std::map<std::string, ItemState> List(const std::string& device = "dev") {
        std::vector<ItemEntry> items;
        EXPECT_TRUE(m_store->ListItems(FromUtf8(device), {XCARD}, items));
        std::map<std::string, ItemState> states;
        for (const ItemEntry& e : items) {
            // Keyed by LUID, which here is the file name, so the expectations do not depend on the
            // order in which the store reports its entries.
            states[ToUtf8(e.luid)] = e.state;
        }
        return states;
    }
    // A whole session that lists and commits, as a device that saw everything.
    void SyncAll(const std::string& device = "dev") {
        // Order matters: the listing fixes what the device has been shown, and the commit makes
        // that the state its next session is compared with. After Discard instead of Commit the
        // same files would be reported as new again.
        ASSERT_TRUE(m_store->BeginSession(FromUtf8(device)));
        List(device);
        ASSERT_TRUE(m_store->Commit(FromUtf8(device), {XCARD})) << m_store->LastError();
    }
    // Carries just the name and the cell phone, with the same "Lee" and formatted name that Card
    // writes. An update with it therefore changes only the TEL line of a matching card, and
    // anything else found in the file afterwards must have come from the file.
    std::unique_ptr<CXObject> Contact(const std::string& given, const std::string& phone) {
        std::unique_ptr<CXObject> x = CreateXObject(XCARD);
        x->SetValue(CXCard::PARAM_NAME_FORMATTED, FromUtf8(given + " Lee"));
        x->SetValue(CXCard::PARAM_NAME_GIVEN, FromUtf8(given));
        x->SetValue(CXCard::PARAM_NAME_FAMILY, u"Lee");
        x->SetValue(CXCard::PARAM_CELL_PHONE, FromUtf8(phone));
        return x;
    }

    // Has to stay ahead of m_contacts: members are initialised in declaration order, and the
    // initialiser of m_contacts calls m_env.Root().
    testing::TempEnvironment m_env;
    fs::path m_contacts = fs::path(m_env.Root()) / "contacts";
    VdirConfig m_config;
    std::unique_ptr<VdirItemStore> m_store;
    std::vector<std::string> m_notices;
};

TEST_F(VdirItemStoreTest, AListingReadsOnlyTheFilesWhoseEtagMovedAndReportsWhatChanged) {
    for (const char* name : {"same", "touched", "edited", "replaced", "gone"}) {
        // Each file is named after what happens to it later; all start with phone 100, so a
        // difference in state comes from the change and not from the content.
        Put(m_contacts / (std::string(name) + ".vcf"), Card(name, name, "100"));
    }
    SyncAll();
    // A second device has its own view: files no device saw are new to it, those another device
    // saw (which the engine knows) are as that device saw them.
    Put(m_contacts / "fresh.vcf", Card("fresh", "fresh", "100"));
    ASSERT_TRUE(m_store->BeginSession(u"other"));
    for (const auto& [luid, state] : List("other")) {
        EXPECT_EQ(state, luid == "fresh.vcf" ? ItemState::ADDED : ItemState::UNCHANGED) << luid;
    }
    // Six files are listed but only fresh.vcf is opened, as the five others still match what the
    // store recorded in the session of "dev".
    EXPECT_EQ(m_store->GetCounts().read, 1u);
    m_store->Discard(u"other");
    // Removed again before "dev" lists, so the next listing holds the original five files and
    // nothing to read.
    fs::remove(m_contacts / "fresh.vcf");

    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    EXPECT_EQ(List().size(), 5u);
    EXPECT_EQ(m_store->GetCounts().read, 0u) << "nothing changed: no item file is read";
    m_store->Discard(u"dev");

    // Let the etags age past the file system's timestamp resolution, then change the files.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const fs::path touched = m_contacts / "touched.vcf";
    // Moves the modification time without touching the content. The etag no longer matches, so the
    // file is read, and the comparison of contents then gives UNCHANGED.
    fs::last_write_time(touched, fs::last_write_time(touched) - std::chrono::seconds(5));
    Put(m_contacts / "edited.vcf", Card("edited", "edited", "200"));
    // Same content written by another program through a new file and a rename (a new inode).
    Put(m_contacts / ".tmp", Card("replaced", "replaced", "100"));
    fs::rename(m_contacts / ".tmp", m_contacts / "replaced.vcf");
    fs::remove(m_contacts / "gone.vcf");
    Put(m_contacts / "new.vcf", Card("new", "new", "300"));

    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    const std::map<std::string, ItemState> expected = {
        {"same.vcf", ItemState::UNCHANGED}, {"touched.vcf", ItemState::UNCHANGED},
        {"edited.vcf", ItemState::UPDATED}, {"replaced.vcf", ItemState::UNCHANGED},
        {"gone.vcf", ItemState::DELETED},   {"new.vcf", ItemState::ADDED}};
    // Compares the whole map, so an extra entry fails as surely as a wrong state. Five known files
    // plus new.vcf make six entries, with gone.vcf still present as DELETED.
    EXPECT_EQ(List(), expected);
    // touched, edited, replaced and new: read to compare or to know them; "same" is not.
    EXPECT_EQ(m_store->GetCounts().read, 4u);
    // Stores the new etags of touched.vcf and replaced.vcf too, although they were reported as
    // unchanged; without that they would be read again in the next session.
    ASSERT_TRUE(m_store->Commit(u"dev", {XCARD}));

    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    for (const auto& [luid, state] : List()) {
        EXPECT_EQ(state, ItemState::UNCHANGED) << luid;
    }
    // A deletion is reported until it is committed and then drops out of the listing. This is the
    // second listing of the session, and the read count below covers both.
    EXPECT_EQ(List().count("gone.vcf"), 0u);
    EXPECT_EQ(m_store->GetCounts().read, 0u);
    m_store->Discard(u"dev");
}

TEST_F(VdirItemStoreTest, FilesThatAreNotItemsAreNeverTouched) {
    // Lies beside the collection folder, where both the link and the "../" names below lead.
    const fs::path outside = fs::path(m_env.Root()) / "outside.vcf";
    Put(outside, Card("out", "Outside", "1"));
    // Kept as name and content so that the loop at the end can compare each file with what was put
    // there.
    const std::map<std::string, std::string> others = {
        {"displayname", "Family\n"},
        {"color", "#ff0000\n"},
        {".hidden.vcf", Card("h", "Hidden", "2")},
        {"notes.txt", "not a card\n"},
        {"broken.vcf", "BEGIN:VCARD\r\nthis is not a card\r\n"},
        {"calendar.vcf", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"}};
    for (const auto& [name, text] : others) {
        Put(m_contacts / name, text);
    }
    fs::create_symlink(outside, m_contacts / "link-out.vcf");
    Put(m_contacts / "ann.vcf", Card("ann", "Ann", "3"));
    // A link whose target stays inside the folder counts as an item under its own name, so one
    // card gives two entries.
    fs::create_symlink(m_contacts / "ann.vcf", m_contacts / "link-in.vcf");

    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    const std::map<std::string, ItemState> listed = List();
    EXPECT_EQ(listed, (std::map<std::string, ItemState>{{"ann.vcf", ItemState::ADDED},
                                                        {"link-in.vcf", ItemState::ADDED}}));
    // One line each for the two files that do not parse and the link that leaves.
    size_t broken = 0, link = 0;
    // Counted before any removal, so the totals belong to the one listing above; each comparison
    // adds 0 or 1 per line.
    for (const std::string& line : m_notices) {
        broken += line.find("broken.vcf: skipped") != std::string::npos ||
                  line.find("calendar.vcf: skipped") != std::string::npos;
        link += line.find("link-out.vcf: skipped") != std::string::npos;
    }
    EXPECT_EQ(broken, 2u);
    EXPECT_EQ(link, 1u);
    // The engine removes everything of the type: only the items go.
    ASSERT_TRUE(m_store->ApplyRemoveAll(u"dev", XCARD));
    // An identifier that climbs out of the folder is turned down per call: the update fails and
    // the remove does not know the item. The commit below still succeeds, so such a call does not
    // spoil the session.
    EXPECT_EQ(m_store->ApplyUpdate(u"dev", u"../outside.vcf", *Contact("X", "9")),
              ApplyResult::FAILED);
    EXPECT_EQ(m_store->ApplyRemove(u"dev", XCARD, u"../outside.vcf"), ApplyResult::UNKNOWN);
    ASSERT_TRUE(m_store->Commit(u"dev", {XCARD})) << m_store->LastError();
    EXPECT_FALSE(fs::exists(m_contacts / "ann.vcf"));
    EXPECT_EQ(Slurp(outside), Card("out", "Outside", "1"));
    EXPECT_TRUE(fs::is_symlink(m_contacts / "link-out.vcf"));
    for (const auto& [name, text] : others) {
        // Also catches a deleted file, since Slurp would return an empty string and none of the
        // expected texts is empty.
        EXPECT_EQ(Slurp(m_contacts / name), text) << name;
    }
}

TEST_F(VdirItemStoreTest, UpdatesMergeOntoTheFileAndNothingIsWrittenBeforeCommit) {
    // Properties that Contact does not set, so they can survive an update only if the store merges
    // onto the existing file.
    const std::string extra = "X-MANAGER:Bob\r\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRg==\r\n";
    Put(m_contacts / "ann.vcf", Card("ann-uid", "Ann", "111", extra));
    SyncAll();

    // A failed session changes no file.
    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    List();
    std::unique_ptr<CXObject> changed = Contact("Ann", "999");
    changed->SetUID(u"device-luid-7");  // the other side's identifier: not the file's UID
    EXPECT_EQ(m_store->ApplyUpdate(u"dev", u"ann.vcf", *changed), ApplyResult::APPLIED);
    Text luid;
    // Starts as true so that the check below proves ApplyAdd cleared it.
    bool provisional = true;
    ASSERT_TRUE(
        m_store->ApplyAdd(u"dev", u"60000001", *Contact("Carol", "333"), luid, provisional));
    EXPECT_FALSE(provisional);
    // The engine's Get during the session sees the change already.
    std::unique_ptr<CXObject> seen =
        m_store->ReadItem(u"dev", XCARD, u"ann.vcf", ItemVersion::CURRENT);
    ASSERT_TRUE(seen);
    Text phone;
    seen->GetValue(CXCard::PARAM_CELL_PHONE, phone);
    EXPECT_EQ(phone, u"999");
    // Drops both the update of ann.vcf and the added card. The LUID handed out for Carol names a
    // file that must not exist afterwards.
    m_store->Discard(u"dev");
    EXPECT_EQ(Slurp(m_contacts / "ann.vcf"), Card("ann-uid", "Ann", "111", extra));
    EXPECT_FALSE(fs::exists(m_contacts / ToUtf8(luid)));

    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    List();
    EXPECT_EQ(m_store->ApplyUpdate(u"dev", u"ann.vcf", *changed), ApplyResult::APPLIED);
    ASSERT_TRUE(m_store->ApplyAdd(u"dev", Text(), *Contact("Carol", "333"), luid, provisional));
    ASSERT_TRUE(m_store->Commit(u"dev", {XCARD}));
    // Byte for byte the original card with 111 turned into 999: UID, extra lines and their order
    // come from the file, not from the device's object.
    EXPECT_EQ(Slurp(m_contacts / "ann.vcf"), Card("ann-uid", "Ann", "999", extra));
    const std::string added = Slurp(m_contacts / ToUtf8(luid));
    // The LUID is the file name and its last four characters are the extension, so "abc.vcf" has
    // to contain "UID:abc".
    EXPECT_NE(added.find("UID:" + ToUtf8(luid).substr(0, ToUtf8(luid).size() - 4)),
              std::string::npos)
        << added;
    EXPECT_NE(added.find("TEL;TYPE=CELL:333"), std::string::npos) << added;
    // No temporary file is left behind.
    size_t files = 0;
    // The iterator returns dot files as well, so a leftover hidden temporary file would raise the
    // count above ann.vcf and Carol's file.
    for (const auto& entry : fs::directory_iterator(m_contacts)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);
    // What the session wrote counts as seen by the device.
    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    for (const auto& [name, state] : List()) {
        EXPECT_EQ(state, ItemState::UNCHANGED) << name;
    }
    // The commit recorded the etags of the files it wrote itself. Otherwise the device's own
    // changes would have to be read and compared at its next session.
    EXPECT_EQ(m_store->GetCounts().read, 0u);
    m_store->Discard(u"dev");
}

TEST_F(VdirItemStoreTest, AFileChangedAfterTheListingIsNotRemovedAndComesBackAsChanged) {
    Put(m_contacts / "ann.vcf", Card("ann", "Ann", "111"));
    Put(m_contacts / "bob.vcf", Card("bob", "Bob", "222"));
    SyncAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    List();
    // ann changes before the engine's Remove, bob between the Remove and the Commit.
    Put(m_contacts / "ann.vcf", Card("ann", "Ann", "111-new"));
    // APPLIED although the file has already changed: keeping it is not an error for the engine,
    // and the session can still commit.
    EXPECT_EQ(m_store->ApplyRemove(u"dev", XCARD, u"ann.vcf"), ApplyResult::APPLIED);
    EXPECT_EQ(m_store->ApplyRemove(u"dev", XCARD, u"bob.vcf"), ApplyResult::APPLIED);
    // The removal was accepted while bob.vcf was unchanged, so only a second check during Commit
    // can notice this edit.
    Put(m_contacts / "bob.vcf", Card("bob", "Bob", "222-new"));
    ASSERT_TRUE(m_store->Commit(u"dev", {XCARD}));
    EXPECT_EQ(Slurp(m_contacts / "ann.vcf"), Card("ann", "Ann", "111-new"));
    EXPECT_EQ(Slurp(m_contacts / "bob.vcf"), Card("bob", "Bob", "222-new"));
    EXPECT_EQ(m_store->GetCounts().kept, 2u);

    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    // The device last saw 111 and 222, and the kept files now differ from that, so they return as
    // UPDATED and not as ADDED.
    EXPECT_EQ(List(), (std::map<std::string, ItemState>{{"ann.vcf", ItemState::UPDATED},
                                                        {"bob.vcf", ItemState::UPDATED}}));
    // An unchanged file is removed.
    ASSERT_TRUE(m_store->Commit(u"dev", {XCARD}));
    ASSERT_TRUE(m_store->BeginSession(u"dev"));
    List();
    // Same call as before, but now the file still matches the listing, so the commit really
    // deletes it and leaves bob.vcf alone.
    EXPECT_EQ(m_store->ApplyRemove(u"dev", XCARD, u"ann.vcf"), ApplyResult::APPLIED);
    ASSERT_TRUE(m_store->Commit(u"dev", {XCARD}));
    EXPECT_FALSE(fs::exists(m_contacts / "ann.vcf"));
    EXPECT_TRUE(fs::exists(m_contacts / "bob.vcf"));
}

TEST_F(VdirItemStoreTest, ACollectionThatCannotBeUsedIsRefusedWithItsName) {
    // `make` puts the unusable thing at the given path, and `message` is the part of the error
    // text that tells the cases apart.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, "No such file or directory"},
        {"a file", [](const fs::path& p) { Put(p, "x"); }, "is not a folder"},
        {"read-only",
         [](const fs::path& p) {
             fs::create_directories(p);
             // Owner may read and enter the folder but not create files in it, so listing would
             // work and only writing would fail.
             chmod(p.c_str(), 0500);
         },
         "is not writable"},
    };
    for (const Case& c : cases) {
        const fs::path folder = fs::path(m_env.Root()) / (std::string("c-") + c.what);
        c.make(folder);
        if (std::string(c.what) == "read-only" && geteuid() == 0) {
            continue;  // root writes anywhere
        }
        m_config.collections[XCARD] = folder.string();
        // Opening the store and beginning a session both succeed with an unusable folder; the
        // refusal comes from CheckType.
        Reopen();
        ASSERT_TRUE(m_store->BeginSession(u"dev"));
        EXPECT_FALSE(m_store->CheckType(u"dev", XCARD)) << c.what;
        EXPECT_NE(m_store->LastError().find(folder.string()), std::string::npos) << c.what;
        EXPECT_NE(m_store->LastError().find(c.message), std::string::npos)
            << c.what << ": " << m_store->LastError();
        m_store->Discard(u"dev");
    }
    // The same state file with a good folder is accepted again, so the refusals left nothing
    // behind that blocks the store.
    m_config.collections[XCARD] = m_contacts.string();
    Reopen();
    EXPECT_TRUE(m_store->CheckType(u"dev", XCARD));
}

}  // namespace
}  // namespace halyard::vdir
