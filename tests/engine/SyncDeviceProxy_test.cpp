/*
 * Drives CSyncDeviceProxy directly, without an engine: scripted sinks are advised on it, a Fire_
 * call goes out to each of them in turn, and the tests compare the result, the out-parameters, the
 * calls the sinks recorded and the log lines. With several sinks the last one decides the answer.
 * Calls that return an object also have to deserialize the sink's blob, which gives them a way to
 * fail that the plain calls lack.
 */
#include "session/SyncDeviceProxy.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/LogCapture.h"
#include "support/ScriptedSink.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XSerialization.h"

namespace halyard::testing {
namespace {

class SyncDeviceProxyTest : public ::testing::Test {
protected:
    // Advises one more sink. Order matters to the callers: sinks are called in the order they were
    // advised, and the second one gets cookie 2.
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
    // Unlike Fire_SyncReq, this cannot succeed without a sink: nobody filled the blob, so
    // deserializing it fails and the caller gets E_FAIL and a null pointer.
    EXPECT_EQ(E_FAIL, proxy.Fire_GetCapabilities(1, XCARD, &caps, &status));
    EXPECT_EQ(nullptr, caps);
    EXPECT_TRUE(logs.Contains("Unserializsation failed", "vkx.syncdeviceproxy"));
    EXPECT_FALSE(logs.Contains("Fire_GetCapabilities done"));

    std::unique_ptr<CXObject> item;
    EXPECT_EQ(E_FAIL, proxy.Fire_Get(1, u"l", XCARD, &item, &status));
    EXPECT_EQ(nullptr, item);
    EXPECT_EQ(S_OK, proxy.Fire_NotifyChanges(1, XCARD, 1, 0));
    // Fire_GetData logs under a different logger name from the calls above, and ends with
    // "invoked" where they write "done". The empty stop time shows as "StopTime=," in the line.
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
    // The first sink fails with status 500 and the second succeeds with 801. The caller sees S_OK
    // and 801, so a failure neither stops the round nor survives a later success.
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
    // The sink's position counts from 0, and 0x80004004 is E_ABORT, the first sink's answer. This
    // log line is the only trace its failure leaves.
    EXPECT_TRUE(logs.Contains("Fire_SyncReq failed for CP 0 returned 0x80004004"));
    ASSERT_EQ(1u, second->Count("SyncReq"));
    const SinkCall call = second->CallsOf("SyncReq")[0];
    EXPECT_EQ(3, call.sessionId);
    EXPECT_EQ(XTODO, call.objectType);
    EXPECT_EQ(Text(u"201"), call.text);
    EXPECT_EQ(Text(u"cred"), call.text2);

    // Only the last sink's blob is read.
    CXObjectCapabilities one;
    // The two limits differ so that the result tells whose blob was read: 20 can only come from
    // the second sink, 10 would mean the first.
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

// Separates two kinds of failure: the sink's own error code is passed through unchanged, while a
// call that succeeds but delivers nothing readable becomes E_FAIL.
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

    sink->SetAnswer("Get", {E_ACCESSDENIED, 500, true});
    logs.Clear();
    // Emptied so that the null check below speaks of the second call and not of the card fetched
    // by the first.
    item.reset();
    EXPECT_EQ(E_ACCESSDENIED, proxy.Fire_Get(2, u"17", XCARD, &item, &status));
    EXPECT_EQ(nullptr, item);
    // After a failed call the blob is not even looked at; otherwise this line would be logged and
    // E_FAIL could hide the sink's E_ACCESSDENIED.
    EXPECT_FALSE(logs.Contains("Unserializsation failed"));

    // A scripted answer stays until it is replaced, so success has to be set again. The failure
    // below then comes from the blob alone.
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
    // Three calls in all, one for each Fire_ above: advising the sink is not recorded as a call.
    ASSERT_EQ(3u, sink->Calls().size());
    for (const SinkCall& call : sink->CallsOf("Add")) {
        EXPECT_EQ(XTODO, call.objectType);
        std::unique_ptr<CXObject> back;
        // Reading the blob back proves that the item itself travelled, not just its type.
        // Fire_Remove sends no item, so its UID is checked as text instead.
        ASSERT_TRUE(UndoSerialize(back, call.blob));
        Text uid;
        back->GetUID(uid);
        EXPECT_EQ(Text(u"t1"), uid);
    }
    EXPECT_EQ(Text(u"t1"), sink->CallsOf("Remove")[0].text);
}

// A sink may be unadvised from inside a call-out. The round under way keeps its slots, finds the
// second one empty, logs that and still returns S_OK; the next round no longer has the slot.
TEST_F(SyncDeviceProxyTest, SinkUnadvisedDuringCallOutLeavesAnEmptySlot) {
    auto first = Advised();
    auto second = Advised();
    bool once = true;
    first->SetHook([&](const SinkCall&) {
        // The hook also runs in the second round, when cookie 2 is no longer advised.
        // std::exchange yields true the first time and false from then on, so Unadvise happens
        // once.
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

}  // namespace
}  // namespace halyard::testing
