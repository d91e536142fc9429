// Whole sessions in process where the settings could drop a type's changes: undefined policy
// values fall back to their defaults, so the change is sent and the anchors move on; mail, which
// the engine does not send, is answered as a type that is not switched on.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "infra/Logger.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard::testing {
namespace {

using ChangesKeptSession = EngineFixture;

struct UndefinedValueCase {
    const char* name;
    const char* key;
    const char* value;
    bool slowSync;
    const char* warning;
};

class UndefinedPolicyValue : public EngineFixture,
                             public ::testing::WithParamInterface<UndefinedValueCase> {};

// The device adds a contact in a session whose policy value is undefined: the PIM still receives
// it, and the anchors written afterwards are those of a session that sent its changes.
TEST_P(UndefinedPolicyValue, SendsTheChangeWithTheDefaultRule) {
    const UndefinedValueCase& c = GetParam();
    AddDevice({{"SyncContacts", "1"},
               {"Contact.ForceFullSync", c.slowSync ? "1" : "0"},
               {c.key, c.value}});
    AddAnchor(XCARD, "A1", "T0");
    CXObjectCapabilities caps;
    caps.SetMaxValueCount(1004, 1);
    caps.SetMaxLength(1004, 50);
    caps.SetAccess(1004, 3);
    pimSink->SetCapabilities(XCARD, caps);
    deviceSink->SetCapabilities(XCARD, caps);

    const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2");
    ASSERT_EQ(S_OK, r.hr);
    EXPECT_EQ(c.slowSync, Session(r.sessionId)->GetContext().IsFullSync(XCARD));
    int32_t status = 0;
    ASSERT_EQ(S_OK, device->Add(r.sessionId, Card(u"d1"), &status));
    status = 200;
    ASSERT_EQ(S_OK, device->DoSync(r.sessionId, 101, &status));
    ASSERT_EQ(S_OK, pim->DoSync(r.sessionId, XCARD, &status));
    pimSink->ClearCalls();
    ASSERT_EQ(S_OK, device->SyncDone(r.sessionId, &status)) << logs.Dump();

    EXPECT_EQ(1u, pimSink->Count("Add"));
    const auto lines = logs.Find(c.warning, "engine.syncsession.syncsessionsettings");
    ASSERT_FALSE(lines.empty()) << logs.Dump();
    EXPECT_EQ(log::LEVEL_WARNING, lines[0].level);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"A2"}}),
              db.Rows("SELECT LastSync FROM SYNCINFO WHERE DID = 'dev1' AND DataType = 1"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UndefinedPolicyValue,
    ::testing::Values(UndefinedValueCase{"ConflictResSeven", "ConflictRes", "7", false,
                                         "ConflictRes 7 is not defined"},
                      UndefinedValueCase{"FullSyncTypeNine", "FullSyncType", "9", true,
                                         "FullSyncType 9 is not defined"}),
    [](const ::testing::TestParamInfo<UndefinedValueCase>& info) { return info.param.name; });

// A request for mail with "SyncMail" set gets the same answer as one with "SyncMail" off, and an
// info line says why; no session type is set up and the PIM is not asked.
TEST_F(ChangesKeptSession, MailIsAnsweredAsATypeThatIsNotSwitchedOn) {
    AddDevice({{"SyncMail", "0"}}, "off");
    AddDevice({{"SyncMail", "1"}, {"Mail.ForceFullSync", "0"}}, "on");
    const SyncReqResult off = SyncReq(0, 104, u"200", u"A1", u"A2", nullptr, u"off");
    ASSERT_EQ(S_OK, device->AbortSync(off.sessionId, 200));
    EXPECT_FALSE(logs.Contains("the engine does not send mail"));

    const SyncReqResult on = SyncReq(0, 104, u"200", u"A1", u"A2", nullptr, u"on");
    EXPECT_EQ(off.hr, on.hr);
    EXPECT_EQ(off.status, on.status);
    EXPECT_EQ(E_FAIL, on.hr);
    const auto lines =
        logs.Find("SyncMail is set, but the engine does not send mail: mail is not synchronised.");
    ASSERT_EQ(1u, lines.size()) << logs.Dump();
    EXPECT_EQ(log::LEVEL_INFO, lines[0].level);
    EXPECT_EQ(0u, pimSink->Count("SyncReq"));
    EXPECT_FALSE(logs.Contains("Setting up syncbehaviour for XMAIL."));
}

}  // namespace
}  // namespace halyard::testing
