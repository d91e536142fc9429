// halyard-vdir and vdirsyncer on one collection: vdirsyncer keeps it in step with a second vdir
// (standing for a CardDAV server) while the device edits through Halyard. After both have run,
// the device, the shared collection and the second vdir hold the same contacts, none lost or
// doubled.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "vdir/VdirFixture.h"

namespace halyard::testing {
namespace {

class VdirsyncerTest : public VdirServiceTest {
protected:
    void SetUp() override {
        VdirServiceTest::SetUp();
        // The peer is part of the test: scripts/setup installs it, and a machine without it
        // fails here rather than passing untested.
        ASSERT_EQ(std::system("command -v vdirsyncer >/dev/null 2>&1"), 0)
            << "vdirsyncer is not installed: run scripts/setup";
        fs::create_directories(m_remote);
        fs::create_directories(m_syncerHome / "status");
        PutFile(m_syncerHome / "config",
                "[general]\nstatus_path = \"" + (m_syncerHome / "status").string() +
                    "/\"\n\n[pair contacts]\na = \"shared\"\nb = \"remote\"\ncollections = "
                    "null\nconflict_resolution = \"a wins\"\n\n[storage shared]\ntype = "
                    "\"filesystem\"\npath = \"" +
                    m_contacts.string() +
                    "/\"\nfileext = \".vcf\"\n\n[storage remote]\ntype = "
                    "\"filesystem\"\npath = \"" +
                    m_remote.string() + "/\"\nfileext = \".vcf\"\n");
        ASSERT_EQ(Syncer("discover contacts").exitCode, 0);
    }
    // vdirsyncer with a home and configuration of its own.
    ProgramResult Syncer(const std::string& args) {
        const ProgramResult r = RunCommand(
            "env HOME=" + Quote((m_syncerHome / "home").string()) +
                " XDG_CONFIG_HOME=" + Quote((m_syncerHome / "home").string()) + " vdirsyncer -c " +
                Quote((m_syncerHome / "config").string()) + " " + args + " </dev/null",
            m_dir);
        EXPECT_EQ(r.exitCode, 0) << args << ": " << r.out << r.err;
        return r;
    }
    std::multiset<std::string> OnDevice(const fs::path& device) {
        std::multiset<std::string> contacts;
        for (const auto& [luid, text] : DeviceContacts(device)) {
            contacts.insert(text);
        }
        return contacts;
    }

    fs::path m_remote = fs::path(m_env.Root()) / "remote" / "contacts";
    fs::path m_syncerHome = fs::path(m_env.Root()) / "vdirsyncer";
};

TEST_F(VdirsyncerTest, TheDeviceTheSharedCollectionAndTheOtherVdirAgree) {
    PutFile(m_contacts / "ann.vcf", CardText("ann-uid", "Ann", "111", "X-KEPT:yes\r\n"));
    PutFile(m_remote / "bob.vcf", CardText("bob-uid", "Bob", "222"));
    const fs::path phone = AddDevice("phone-1", {DeviceContact("c1", "Carol", "333")});

    // Round 1: vdirsyncer, the device's session, vdirsyncer.
    Syncer("sync");
    Session s1 = Run(phone);
    ASSERT_EQ(s1.vdirExit, 0) << s1.vdirOut << s1.device.out;
    Syncer("sync");
    const std::multiset<std::string> first = {"Ann 111", "Bob 222", "Carol 333"};
    EXPECT_EQ(OnDevice(phone), first);
    EXPECT_EQ(FolderContacts(m_contacts), first);
    EXPECT_EQ(FolderContacts(m_remote), first);

    // Round 2: the device edits Ann and removes Bob while the other side edits Carol and adds
    // Dave; vdirsyncer runs first, then the device's session, then vdirsyncer again.
    DeviceEdit(phone, "update XCARD " + DeviceLuid(phone, "Ann") + " CELL_PHONE=1111");
    DeviceEdit(phone, "delete XCARD " + DeviceLuid(phone, "Bob"));
    std::this_thread::sleep_for(1100ms);
    std::string carol;
    for (const auto& [name, text] : Files(m_remote)) {
        if (text.find("N:Lee;Carol;") != std::string::npos) {
            carol = name;
        }
    }
    ASSERT_FALSE(carol.empty());
    std::string text = ReadFile(m_remote / carol);
    text.replace(text.find("TEL;TYPE=CELL:333"), 17, "TEL;TYPE=CELL:3333");
    PutFile(m_remote / carol, text);
    PutFile(m_remote / "dave.vcf", CardText("dave-uid", "Dave", "444"));
    Syncer("sync");
    Session s2 = Run(phone);
    ASSERT_EQ(s2.vdirExit, 0) << s2.vdirOut << s2.device.out;
    Syncer("sync");

    const std::multiset<std::string> second = {"Ann 1111", "Carol 3333", "Dave 444"};
    EXPECT_EQ(OnDevice(phone), second);
    EXPECT_EQ(FolderContacts(m_contacts), second);
    EXPECT_EQ(FolderContacts(m_remote), second);
    // The property only the files know went through both programs.
    for (const fs::path& folder : {m_contacts, m_remote}) {
        size_t kept = 0;
        for (const auto& [name, content] : Files(folder)) {
            kept += content.find("X-KEPT:yes") != std::string::npos;
        }
        EXPECT_EQ(kept, 1u) << folder;
    }
    // A third pass of both changes nothing.
    Session s3 = Run(phone);
    ASSERT_EQ(s3.vdirExit, 0) << s3.vdirOut;
    EXPECT_NE(s3.vdirOut.find("0 item(s) sent, 0 received"), std::string::npos) << s3.vdirOut;
    EXPECT_EQ(Syncer("sync").out.find("Copying"), std::string::npos);
}

}  // namespace
}  // namespace halyard::testing
