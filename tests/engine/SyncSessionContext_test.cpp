/*
 * Exercises the state that belongs to one synchronisation session, without any engine object:
 * full-sync flags, temporary ids, capabilities, the controller found for a device id, the sync
 * anchors and the account settings. Anchors pass from the SYNCINFO table into the context, are
 * changed there and are written back on request. Setting the device id comes first for anchors and
 * settings, because their rows are looked up by it. The controller locator is installed outside
 * the context and has to be removed again by the test that sets it.
 */
#include "session/SyncSessionContext.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/TestDatabase.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard::testing {
namespace {

class ControllerDevice : public ISyncControllerDevice {
public:
    // The fixed id makes it possible to see that GetDeviceUid reports what the controller returned
    // and not the device id itself.
    HRESULT GetCapabilityId(Text* id) override {
        *id = u"CAP-7";
        return S_OK;
    }
    HRESULT AddDataLine(const Text&) override { return S_OK; }
    HRESULT AddErrorLine(const Text&) override { return S_OK; }
};

// Knows a single device and answers null for others. Recording each request lets the test prove
// when a lookup took place.
class Locator : public ISyncControllerLocator {
public:
    std::shared_ptr<ISyncControllerDevice> GetDevice(const Text& did) override {
        asked.push_back(did);
        return did == u"known" ? std::make_shared<ControllerDevice>() : nullptr;
    }
    std::vector<Text> asked;
};

TEST(SyncSessionContext, NewContext) {
    LogCapture logs;
    CSyncSessionContext context(7);
    EXPECT_EQ(7, context.GetSessionId());
    // A type nobody has negotiated counts as a full sync, so a missing decision leads to the
    // complete comparison and not to skipped items.
    for (int32_t type : {XCARD, XTODO, XEVENT, XNOTE, XMAIL}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(context.IsFullSync(type));
        EXPECT_EQ(nullptr, context.GetPimCapabilities(type));
        EXPECT_EQ(nullptr, context.GetDeviceCapabilities(type));
    }
    context.SetFullSync(XNOTE, false);
    EXPECT_FALSE(context.IsFullSync(XNOTE));
    // 32 lies outside the five types above. For such a value the answer is false, not the default
    // of true that the real types have.
    context.SetFullSync(32, true);  // not stored
    EXPECT_FALSE(context.IsFullSync(32));
    EXPECT_FALSE(context.IsFullSync(4096));
    EXPECT_TRUE(logs.Contains("CSyncSessionContext invoked.", "syncsession.context"));
}

TEST(SyncSessionContext, TemporaryLuidsCountFrom60000000) {
    CSyncSessionContext context(1);
    EXPECT_EQ(Text(u"60000000"), context.NextTempLuid());
    EXPECT_EQ(Text(u"60000001"), context.NextTempLuid());
    EXPECT_EQ(Text(u"60000002"), context.NextTempLuid());
}

TEST(SyncSessionContext, CapabilitiesAreOwnedAndReplaced) {
    CSyncSessionContext context(1);
    auto caps = std::make_unique<CXObjectCapabilities>();
    caps->SetMaxLength(1004, 5);
    context.SetPimCapabilities(XCARD, std::move(caps));
    // The second set replaces the first as a whole: the limit of 5 for field 1004 is gone and the
    // length reads 0 again. The device's slot for the same type is separate and stays empty.
    context.SetPimCapabilities(XCARD, std::make_unique<CXObjectCapabilities>());
    ASSERT_NE(nullptr, context.GetPimCapabilities(XCARD));
    EXPECT_EQ(0, context.GetPimCapabilities(XCARD)->GetMaxLength(1004));
    EXPECT_EQ(nullptr, context.GetDeviceCapabilities(XCARD));
}

TEST(SyncSessionContext, SyncControllerLookup) {
    CSyncSessionContext context(1);
    context.SetDeviceId(u"known");  // no locator installed
    EXPECT_EQ(Text(u"known"), context.GetDeviceId());
    EXPECT_EQ(Text(), context.GetDeviceUid());
    EXPECT_EQ(nullptr, context.GetSyncController());

    auto locator = std::make_shared<Locator>();
    SetSyncControllerLocator(locator);
    // The lookup happens inside SetDeviceId, so the same id has to be set again once a locator
    // exists. The earlier call does not appear in `asked`.
    context.SetDeviceId(u"known");
    EXPECT_NE(nullptr, context.GetSyncController());
    EXPECT_EQ(Text(u"CAP-7"), context.GetDeviceUid());
    // A device the controller does not know: no controller, the capability id stays.
    context.SetDeviceId(u"other");
    EXPECT_EQ(nullptr, context.GetSyncController());
    EXPECT_EQ(Text(u"CAP-7"), context.GetDeviceUid());
    EXPECT_EQ((std::vector<Text>{u"known", u"other"}), locator->asked);
    // The locator is not part of the context and would still be installed for tests that run
    // later.
    SetSyncControllerLocator(nullptr);
}

TEST(SyncSessionContext, AnchorsLoadOnceAndWriteBack) {
    TestDatabase db;
    db.Exec("INSERT INTO SYNCINFO (DID, DataType, LastSync, SyncDone) VALUES ('d', 1, 'L', 'P')");
    db.Exec("INSERT INTO SYNCINFO (DID, DataType, LastSync, SyncDone) VALUES ('d', 2, 'O', 'Q')");
    LogCapture logs;
    {
        CSyncSessionContext context(1);
        context.SetDeviceId(u"d");
        // An update works on an anchor already loaded into the context. Before the first
        // GetSyncAnchor there is none, so the call only logs.
        context.UpdateSyncAnchor(XCARD, u"T");
        EXPECT_TRUE(logs.Contains("No sync anchor found for type XCARD. No update performed."));
        EXPECT_EQ(nullptr, context.FindSyncAnchor(XCARD));
        CSyncAnchor* anchor = context.GetSyncAnchor(XCARD, u"N1");
        ASSERT_NE(nullptr, anchor);
        EXPECT_EQ(Text(u"L"), anchor->GetLastAnchor());
        EXPECT_EQ(Text(u"P"), anchor->GetLastPcModificationTime());
        EXPECT_EQ(Text(u"P"), anchor->GetPcModificationTime());
        // The second call returns the anchor held by the context and ignores its new argument: N1
        // stays the next anchor, not N2.
        EXPECT_EQ(anchor, context.GetSyncAnchor(XCARD, u"N2"));
        EXPECT_EQ(Text(u"N1"), anchor->GetNextAnchor());
        context.UpdateSyncAnchor(XCARD, u"T2");
        context.GetSyncAnchor(XNOTE, u"M");  // a type never synchronised: a new empty row
        context.GetSyncAnchor(XTODO, u"K");  // a type whose stored anchors stay as they were
        // The argument names the types to leave out. XTODO keeps O and Q although K was requested,
        // XCARD moves from L and P to N1 and T2, and XNOTE gains a row holding M with no time.
        context.UpdateSyncAnchorsInDatabase({XTODO});
        context.LogNegotiatedSyncTypes({XCARD});
        EXPECT_TRUE(logs.Contains("Negotiated synctype for XCARD is full sync.!"));
    }
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"1", "N1", "T2"}, {"2", "O", "Q"}, {"8", "M", "<NULL>"}}),
              db.Rows("SELECT DataType, LastSync, SyncDone FROM SYNCINFO ORDER BY DataType"));
}

TEST(SyncSessionContext, LoadSettingsNeedsADeviceId) {
    TestDatabase db;
    LogCapture logs;
    CSyncSessionContext context(1);
    EXPECT_FALSE(context.LoadSettings());
    EXPECT_TRUE(logs.Contains(
        "Could not load sync settings from database, because deviceid was empty. Aborting."));
    context.SetDeviceId(u"someone");
    // An id without an account is not a failure: loading succeeds and the settings mark the device
    // as new. Only the empty id makes it return false.
    EXPECT_TRUE(context.LoadSettings());
    EXPECT_TRUE(context.GetSettings().IsNewDevice());
}

}  // namespace
}  // namespace halyard::testing
