/*
 * Drives CSyncDeviceProxy, which passes engine calls on to its advised sinks, against scripted
 * sinks and checks results, statuses and log lines. A sink has to be advised before a Fire_ call
 * can reach it; several are called in the order of their Advise, and the last answer counts. Items
 * and capabilities come back as blobs that the proxy turns into objects, so a call that succeeds
 * can still end in E_FAIL. Item batches run in three steps: queue the calls, send them once, then
 * take the answers one at a time.
 */
#include "session/SyncDeviceProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "support/LogCapture.h"
#include "support/ScriptedSink.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XSerialization.h"

namespace halyard::testing {
namespace {

// The capture is declared before the proxy, so it is constructed first and destroyed last, and
// covers the proxy's whole lifetime.
class SyncDeviceProxyTest : public ::testing::Test {
protected:
    // Connects a new sink without the batch option. The cookie is not handed out, so a test that
    // has to unadvise such a sink must know its number. The check is EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    std::shared_ptr<ScriptedSink> Advised() {
        auto sink = std::make_shared<ScriptedSink>();
        uint32_t cookie = 0;
        EXPECT_EQ(S_OK, proxy.Advise(sink, &cookie));
        return sink;
    }

    LogCapture logs;
    CSyncDeviceProxy proxy;
};

TEST_F(SyncDeviceProxyTest, NoSinkAdvised) {
    int32_t status = 4711;
    EXPECT_EQ(S_OK, proxy.Fire_SyncReq(1, &status, XCARD, u"200", u"c", u""));
    EXPECT_EQ(4711, status);  // not written
    EXPECT_TRUE(logs.Contains("0 sync devices attached", "vkx.syncdeviceproxy"));
    EXPECT_TRUE(logs.Contains("Fire_SyncReq done", "vkx.syncdeviceproxy"));

    std::unique_ptr<CXObjectCapabilities> caps;
    // With no sink there is no blob to read, so the calls that return an object fail, while those
    // that only notify return S_OK.
    EXPECT_EQ(E_FAIL, proxy.Fire_GetCapabilities(1, XCARD, &caps, &status));
    EXPECT_EQ(nullptr, caps);
    EXPECT_TRUE(logs.Contains("Unserializsation failed", "vkx.syncdeviceproxy"));
    EXPECT_FALSE(logs.Contains("Fire_GetCapabilities done"));

    std::unique_ptr<CXObject> item;
    EXPECT_EQ(E_FAIL, proxy.Fire_Get(1, u"l", XCARD, &item, &status));
    EXPECT_EQ(nullptr, item);
    EXPECT_EQ(S_OK, proxy.Fire_NotifyChanges(1, XCARD, 1, 0));
    // The empty stop time shows up as "StopTime=," in the line. This call logs under another
    // logger name than the calls above and ends with "invoked." instead of "done".
    EXPECT_EQ(S_OK, proxy.Fire_GetData(1, XEVENT, u"s", u"", u"f", {}, &status));
    EXPECT_TRUE(logs.Contains(
        "Fire_GetData(SessionId=1, XObjectType=XEVENT, StartTime=s, StopTime=, Filter=f,...)",
        "syncengine.syncdeviceproxy"));
    EXPECT_TRUE(logs.Contains("Fire_GetData invoked.", "syncengine.syncdeviceproxy"));
    EXPECT_FALSE(logs.Contains("Fire_GetData done"));
}

TEST_F(SyncDeviceProxyTest, TwoSinksBothCalledInOrderLastAnswerWins) {
    auto first = Advised();
    auto second = Advised();
    // The first sink's failure is logged but neither stops the pass nor reaches the caller:
    // E_ABORT with 500 is replaced by S_OK with 801. The log names the sink by its zero-based
    // position, CP 0, and prints E_ABORT as 0x80004004.
    first->SetAnswer("SyncReq", {E_ABORT, 500, true});
    second->SetAnswer("SyncReq", {S_OK, 801, true});
    std::vector<std::string> order;
    first->SetHook([&](const SinkCall&) { order.push_back("first"); });
    second->SetHook([&](const SinkCall&) { order.push_back("second"); });
    int32_t status = 200;
    EXPECT_EQ(S_OK, proxy.Fire_SyncReq(3, &status, XTODO, u"201", u"cred", u""));
    EXPECT_EQ(801, status);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), order);
    EXPECT_TRUE(logs.Contains("2 sync devices attached"));
    EXPECT_TRUE(logs.Contains("Fire_SyncReq failed for CP 0 returned 0x80004004"));
    ASSERT_EQ(1u, second->Count("SyncReq"));
    const SinkCall call = second->CallsOf("SyncReq")[0];
    EXPECT_EQ(3, call.sessionId);
    EXPECT_EQ(XTODO, call.objectType);
    EXPECT_EQ(Text(u"201"), call.text);
    EXPECT_EQ(Text(u"cred"), call.text2);

    // Only the last sink's blob is read.
    CXObjectCapabilities one;
    // The two limits differ so that the result shows whose blob was read: 20 can only come from
    // the second sink.
    one.SetMaxLength(1004, 10);
    CXObjectCapabilities two;
    two.SetMaxLength(1004, 20);
    first->SetCapabilities(XCARD, one);
    second->SetCapabilities(XCARD, two);
    std::unique_ptr<CXObjectCapabilities> caps;
    EXPECT_EQ(S_OK, proxy.Fire_GetCapabilities(3, XCARD, &caps, &status));
    ASSERT_NE(nullptr, caps);
    EXPECT_EQ(20, caps->GetMaxLength(1004));
    EXPECT_TRUE(logs.Contains("Fire_GetCapabilities done"));
}

TEST_F(SyncDeviceProxyTest, GetFailureGivesThatResultAndNoItem) {
    auto sink = Advised();
    std::unique_ptr<CXObject> card = CreateXObject(XCARD);
    card->SetUID(u"17");
    sink->SetItem(u"17", *card);
    int32_t status = 0;
    std::unique_ptr<CXObject> item;
    EXPECT_EQ(S_OK, proxy.Fire_Get(2, u"17", XCARD, &item, &status));
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(XCARD, item->GetType());

    // A failed call returns the sink's own result and no blob is read, hence no unserialisation
    // line. The item is reset first, so that the null check is not met by the card from the
    // previous call.
    sink->SetAnswer("Get", {E_ACCESSDENIED, 500, true});
    logs.Clear();
    item.reset();
    EXPECT_EQ(E_ACCESSDENIED, proxy.Fire_Get(2, u"17", XCARD, &item, &status));
    EXPECT_EQ(nullptr, item);
    EXPECT_FALSE(logs.Contains("Unserializsation failed"));

    sink->SetAnswer("Get", {S_OK, 200, true});
    EXPECT_EQ(E_FAIL, proxy.Fire_Get(2, u"unknown", XCARD, &item, &status));  // empty blob
    EXPECT_TRUE(logs.Contains("Unserializsation failed"));
}

TEST_F(SyncDeviceProxyTest, AddAndUpdateSendTheItemsBlobAndType) {
    auto sink = Advised();
    std::unique_ptr<CXObject> task = CreateXObject(XTODO);
    task->SetUID(u"t1");
    int32_t status = 0;
    EXPECT_EQ(S_OK, proxy.Fire_Add(5, *task, &status));
    EXPECT_EQ(S_OK, proxy.Fire_Update(5, *task, &status));
    EXPECT_EQ(S_OK, proxy.Fire_Remove(5, XTODO, u"t1", &status));
    ASSERT_EQ(3u, sink->Calls().size());
    for (const SinkCall& call : sink->CallsOf("Add")) {
        EXPECT_EQ(XTODO, call.objectType);
        std::unique_ptr<CXObject> back;
        ASSERT_TRUE(UndoSerialize(back, call.blob));
        Text uid;
        back->GetUID(uid);
        EXPECT_EQ(Text(u"t1"), uid);
    }
    EXPECT_EQ(Text(u"t1"), sink->CallsOf("Remove")[0].text);
}

TEST_F(SyncDeviceProxyTest, SinkUnadvisedDuringCallOutLeavesAnEmptySlot) {
    auto first = Advised();
    auto second = Advised();
    bool once = true;
    // Runs while the proxy is in the middle of its pass over both sinks. Cookie 2 belongs to the
    // second sink, whose turn is still to come; its slot is then found empty, logged and skipped,
    // and the call still returns S_OK. The flag keeps the second Fire_AddDeviceId from unadvising
    // the same cookie again.
    first->SetHook([&](const SinkCall&) {
        if (std::exchange(once, false)) {
            EXPECT_EQ(S_OK, proxy.Unadvise(2));
        }
    });
    int32_t status = 200;
    EXPECT_EQ(S_OK, proxy.Fire_AddDeviceId(1, u"dev", &status));
    EXPECT_EQ(0u, second->Calls().size());
    EXPECT_TRUE(logs.Contains("Invalid ISyncDevice", "vkx.syncdeviceproxy"));
    EXPECT_EQ(1, proxy.GetConnectionCount());
    logs.Clear();
    EXPECT_EQ(S_OK, proxy.Fire_AddDeviceId(1, u"dev", &status));
    EXPECT_TRUE(logs.Contains("1 sync devices attached"));  // the empty slot is gone
    EXPECT_FALSE(logs.Contains("Invalid ISyncDevice"));
}

// A sink whose ItemBatch answers only the first `answered` calls and returns `result`.
class ShortBatchSink : public ScriptedSink {
public:
    size_t answered = 0;
    HRESULT result = S_OK;
    // Hands only the leading calls to the base class, so replies are produced for those alone. The
    // minimum keeps the range valid when `answered` exceeds the batch size.
    HRESULT ItemBatch(int32_t sessionId, const std::vector<SinkItemCall>& calls, int32_t status,
                      std::vector<SinkItemReply>& replies) override {
        const std::vector<SinkItemCall> first(
            calls.begin(),
            calls.begin() + static_cast<std::ptrdiff_t>(std::min(answered, calls.size())));
        ScriptedSink::ItemBatch(sessionId, first, status, replies);
        return result;
    }
};

TEST_F(SyncDeviceProxyTest, ItemBatchesGoOnlyToALoneSinkThatTakesThem) {
    auto sink = std::make_shared<ScriptedSink>();
    uint32_t cookie = 0;
    // An option value that Advise does not know is refused and leaves no connection behind.
    EXPECT_EQ(E_INVALIDARG, proxy.Advise(sink, &cookie, 2));
    EXPECT_EQ(0, proxy.GetConnectionCount());
    EXPECT_FALSE(proxy.TakesItemBatches());
    ASSERT_EQ(S_OK, proxy.Advise(sink, &cookie, ADVISE_ITEM_BATCHES));
    EXPECT_TRUE(proxy.TakesItemBatches());
    // A second sink gets per-item calls, and so does the first then.
    uint32_t second = 0;
    // Both sinks take batches, yet the proxy reports none while two are connected; removing one
    // brings batches back.
    ASSERT_EQ(S_OK, proxy.Advise(std::make_shared<ScriptedSink>(), &second, ADVISE_ITEM_BATCHES));
    EXPECT_FALSE(proxy.TakesItemBatches());
    EXPECT_EQ(S_OK, proxy.Unadvise(second));
    EXPECT_TRUE(proxy.TakesItemBatches());
    EXPECT_EQ(S_OK, proxy.Unadvise(cookie));
    Advised();
    EXPECT_FALSE(proxy.TakesItemBatches()) << "a sink advised without the option";
}

// Calls a sink left unanswered take the batch's failure, or E_UNEXPECTED after a batch that
// succeeded, with the per-item call-out's lines; their statuses stay as they were.
TEST_F(SyncDeviceProxyTest, UnansweredCallsOfABatchFail) {
    for (const HRESULT batchResult : {RPC_E_DISCONNECTED, S_OK}) {
        SCOPED_TRACE(batchResult);
        // A proxy for each round keeps its sink the only one, which batches need and which makes
        // the logged position CP 0.
        CSyncDeviceProxy batchProxy;
        auto sink = std::make_shared<ShortBatchSink>();
        sink->answered = 1;
        sink->result = batchResult;
        sink->SetAnswer("Add", {S_OK, 201, true});
        uint32_t cookie = 0;
        ASSERT_EQ(S_OK, batchProxy.Advise(sink, &cookie, ADVISE_ITEM_BATCHES));
        std::unique_ptr<CXObject> card = CreateXObject(XCARD);
        CSyncDeviceProxy::CItemBatch batch(batchProxy, 4);
        ASSERT_TRUE(batch.QueueAdd(*card));
        ASSERT_TRUE(batch.QueueUpdate(*card));
        batch.QueueRemove(XCARD, u"l1");
        EXPECT_EQ(3u, batch.Size());
        logs.Clear();
        batch.Send(200);
        EXPECT_EQ(0u, logs.Lines().size()) << "lines come when the answers are taken";
        int32_t status = 7;
        // The one answered call keeps its own S_OK and 201 even in the round where the batch as a
        // whole returns RPC_E_DISCONNECTED.
        EXPECT_EQ(S_OK, batch.TakeAdd(&status));
        EXPECT_EQ(201, status);
        const HRESULT expected = FAILED(batchResult) ? batchResult : E_UNEXPECTED;
        EXPECT_EQ(expected, batch.TakeUpdate(&status));
        EXPECT_EQ(201, status);
        std::unique_ptr<CXObject> current;
        // No Get was queued: four answers are taken from three queued calls, and this one fails
        // like the unanswered ones, leaving the item null.
        EXPECT_EQ(expected, batch.TakeGet(&current));
        EXPECT_EQ(nullptr, current);
        EXPECT_EQ(expected, batch.TakeRemove(&status));
        EXPECT_EQ(201, status);
        EXPECT_EQ((std::vector<std::string>{"Add"}), sink->Methods());
        char failed[64];
        // HRESULT is signed, so it is cast for %08X; E_UNEXPECTED gives "0x8000FFFF". The text
        // takes 47 characters and its terminator, within the 64 of the buffer.
        std::snprintf(failed, sizeof failed, "Fire_Update failed for CP 0 returned 0x%08X",
                      static_cast<uint32_t>(expected));
        EXPECT_EQ(1u, logs.Count(failed, "vkx.syncdeviceproxy"));
        // One line for each of the four takes, as if each had been a call of its own.
        EXPECT_EQ(4u, logs.Count("1 sync devices attached", "vkx.syncdeviceproxy"));
    }
}

}  // namespace
}  // namespace halyard::testing
