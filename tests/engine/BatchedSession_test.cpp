// The batch methods are the per-item methods in sequence: a slow and a fast session run once
// with per-item calls from both clients and to both sinks, and once with the same items in
// batches both ways (the clients' batch methods, and sinks advised to take the engine's item
// calls in batches), and leave the same statuses, the same calls to both sinks, the same mapping
// rows, the same summary lines and the same log lines; also when a call inside a batch fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "EngineFixture.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard::testing {
namespace {

// Builds a card with a UID and one value under 1004, in the serialized form that the engine calls
// take. Cards that share the name but not the UID, such as p1 and d2 with "Bob", serve as a pair
// alike on both sides.
Blob NamedCard(const char16_t* uid, const char16_t* given) {
    std::unique_ptr<CXObject> item = CreateXObject(XCARD);
    item->SetUID(uid);
    item->AddValue(1004, given);
    return ItemBlob(*item);
}

// What one run leaves, with the texts that differ by nature between runs (new GUIDs, measured
// times) replaced by stand-ins: GUIDs by their order of appearance.
struct Outcome {
    std::vector<std::string> statuses;
    std::vector<std::string> deviceCalls;
    std::vector<std::string> pimCalls;
    std::string rows;
    std::vector<std::string> logLines;
    std::vector<std::string> summaryLines;
};

// A sync controller for every device that keeps the summary lines.
class RecordingController : public ISyncControllerDevice, public ISyncControllerLocator {
public:
    HRESULT GetCapabilityId(Text* id) override {
        id->clear();
        return S_OK;
    }
    HRESULT AddDataLine(const Text& line) override {
        lines.push_back(ToUtf8(line));
        return S_OK;
    }
    HRESULT AddErrorLine(const Text& line) override {
        lines.push_back("error " + ToUtf8(line));
        return S_OK;
    }
    std::shared_ptr<ISyncControllerDevice> GetDevice(const Text&) override {
        return std::shared_ptr<ISyncControllerDevice>(std::shared_ptr<void>(), this);
    }
    std::vector<std::string> lines;
};

class BatchedSessionTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        CXObjectCapabilities caps;
        // Both sinks get the same capabilities, including 1004, the value in which the cards of
        // these tests differ.
        for (int32_t id : {1003, 1004}) {
            caps.SetMaxValueCount(id, 1);
            caps.SetMaxLength(id, 50);
            caps.SetAccess(id, 3);
        }
        pimSink->SetCapabilities(XCARD, caps);
        deviceSink->SetCapabilities(XCARD, caps);
        pimSink->SetEngine(pim);
        deviceSink->SetEngine(device);
    }

    // The device's item calls of one method, one by one or as one batch.
    void DeviceItems(bool batched, int32_t id, const char* method, const std::vector<Blob>& items) {
        // A batch wants one status slot per item and refuses lists of different lengths, so this
        // list is sized beforehand. The results list starts empty: the batch fills it, or the loop
        // below appends to it.
        std::vector<int32_t> statuses(items.size(), 0);
        std::vector<HRESULT> results;
        if (batched) {
            const std::string m = method;
            HRESULT hr = E_FAIL;
            if (m == "Add") {
                hr = device->AddBatch(id, items, statuses, results);
            } else if (m == "Update") {
                hr = device->UpdateBatch(id, items, statuses, results);
            } else if (m == "Remove") {
                hr = device->RemoveBatch(id, items, statuses, results);
            } else {
                // Any method name other than the three above ends up here, and the same holds for
                // the per-item choice below. A new method has to be added in both places.
                hr = device->FailedItemBatch(id, items, statuses, results);
            }
            // This is the result of the batch as a whole. How each single item fared is in results
            // and compared between the runs.
            EXPECT_EQ(S_OK, hr);
        } else {
            for (size_t i = 0; i < items.size(); ++i) {
                const std::string m = method;
                auto call = m == "Add"      ? &ISyncEngine::Add
                            : m == "Update" ? &ISyncEngine::Update
                            : m == "Remove" ? &ISyncEngine::Remove
                                            : &ISyncEngine::FailedItem;
                results.push_back(((*device).*call)(id, items[i], &statuses[i]));
            }
        }
        // Both modes write their records in the same form, after all items are done, so the runs
        // can be compared as plain texts.
        for (size_t i = 0; i < items.size(); ++i) {
            m_outcome.statuses.push_back(std::string(method) + " " + std::to_string(results[i]) +
                                         " " + std::to_string(statuses[i]));
        }
    }

    void MapLuids(bool batched, int32_t id, const std::vector<Text>& olds,
                  const std::vector<Text>& news) {
        // Starts at 200 in both modes, so a status that a call leaves alone reads the same in
        // either run.
        std::vector<int32_t> statuses(olds.size(), 200);
        std::vector<HRESULT> results;
        if (batched) {
            EXPECT_EQ(S_OK,
                      device->MapLUIDBatch(id, u"dev1", XCARD, olds, news, statuses, results));
        } else {
            for (size_t i = 0; i < olds.size(); ++i) {
                results.push_back(
                    device->MapLUID(id, u"dev1", XCARD, olds[i], news[i], &statuses[i]));
            }
        }
        for (size_t i = 0; i < olds.size(); ++i) {
            m_outcome.statuses.push_back("MapLUID " + std::to_string(results[i]) + " " +
                                         std::to_string(statuses[i]));
        }
    }

    // With a sync controller, or without one (when a batch's mapping rows share a transaction).
    Outcome Run(bool batched, bool withController = true) {
        m_outcome = Outcome();
        m_rowsAfterSessions.clear();
        pimSink->SetReportInBatches(batched);
        auto controller = std::make_shared<RecordingController>();
        SetSyncControllerLocator(withController ? controller : nullptr);
        // The PIM reports at most one add or update a session: the full-sync comparer orders
        // differing PIM items by their addresses, which would make the order in which they are
        // sorted and sent differ between runs.
        // A slow sync: one pair alike on both sides, items new on the device, failed items.
        pimSink->SetReport(XCARD, {{ReportedItem::ADD, NamedCard(u"p1", u"Bob")},
                                   {ReportedItem::FAILED, NamedCard(u"p9", u"Fay")}});
        SyncReqResult r = SyncReq(0, 101, u"200", u"", u"N1");
        EXPECT_EQ(S_OK, r.hr);
        DeviceItems(batched, r.sessionId, "Add",
                    {NamedCard(u"d1", u"Ann"), NamedCard(u"d2", u"Bob"), NamedCard(u"d3", u"Carol"),
                     Blob{1, 2, 3}});
        DeviceItems(batched, r.sessionId, "FailedItem", {NamedCard(u"d4", u"Gus")});
        int32_t status = 200;
        EXPECT_EQ(S_OK, device->DoSync(r.sessionId, 101, &status));
        EXPECT_EQ(S_OK, pim->DoSync(r.sessionId, XCARD, &status));
        EndSession(r.sessionId);

        // A fast sync: updates and a removal on the device, an add on the PIM.
        pimSink->SetReport(XCARD, {{ReportedItem::ADD, NamedCard(u"p2", u"Dave")}});
        r = SyncReq(0, 101, u"200", u"N1", u"N2");
        EXPECT_EQ(S_OK, r.hr);
        DeviceItems(batched, r.sessionId, "Update",
                    {NamedCard(u"d1", u"Anne"), NamedCard(u"d2", u"Bobby")});
        DeviceItems(batched, r.sessionId, "Remove", {NamedCard(u"d3", u"Carol")});
        EXPECT_EQ(S_OK, device->DoSync(r.sessionId, 101, &status));
        EXPECT_EQ(S_OK, pim->DoSync(r.sessionId, XCARD, &status));
        m_outcome.statuses.push_back("SyncDone " +
                                     std::to_string(device->SyncDone(r.sessionId, &status)) + " " +
                                     std::to_string(status));
        MapLuids(batched, r.sessionId, {u"60000000", u"60000099"}, {u"d5", u"dx"});
        device->AbortSync(r.sessionId, 200);
        m_rowsAfterSessions.push_back(db.Dump());

        // A fast sync: two removals on the PIM.
        pimSink->SetReport(XCARD, {{ReportedItem::REMOVE, NamedCard(u"p1", u"Bobby")},
                                   {ReportedItem::REMOVE, NamedCard(u"p2", u"Dave")}});
        r = SyncReq(0, 101, u"200", u"N2", u"N3");
        EXPECT_EQ(S_OK, r.hr);
        EXPECT_EQ(S_OK, device->DoSync(r.sessionId, 101, &status));
        EXPECT_EQ(S_OK, pim->DoSync(r.sessionId, XCARD, &status));
        EndSession(r.sessionId);
        m_outcome.summaryLines = controller->lines;
        SetSyncControllerLocator(nullptr);

        std::map<std::string, std::string> guids;
        const auto normal = [&guids](std::string text) {
            static const std::regex guid(
                "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
            static const std::regex elapsed("Elapsed time in function: [0-9.]+ seconds");
            std::string out;
            std::sregex_iterator it(text.begin(), text.end(), guid);
            size_t last = 0;
            for (; it != std::sregex_iterator(); ++it) {
                out += text.substr(last, static_cast<size_t>(it->position()) - last);
                auto [entry, added] =
                    guids.emplace(it->str(), "GUID" + std::to_string(guids.size() + 1));
                out += entry->second;
                last = static_cast<size_t>(it->position() + it->length());
            }
            out += text.substr(last);
            return std::regex_replace(out, elapsed, "Elapsed time in function: _ seconds");
        };
        for (const LogLine& line : logs.Lines()) {
            m_outcome.logLines.push_back(line.category + " | " + std::to_string(line.level) +
                                         " | " + normal(line.message));
        }
        for (const auto& [sink, calls] : {std::pair{pimSink, &m_outcome.pimCalls},
                                          std::pair{deviceSink, &m_outcome.deviceCalls}}) {
            for (const SinkCall& call : sink->Calls()) {
                calls->push_back(call.method + " " + std::to_string(call.objectType) + " " +
                                 ToUtf8(call.text) + " " + std::to_string(call.blob.size()) + " " +
                                 std::to_string(call.status));
            }
        }
        for (const std::string& rows : m_rowsAfterSessions) {
            m_outcome.rows += normal(rows) + "\n";
        }
        return m_outcome;
    }

    void EndSession(int32_t id) {
        int32_t status = 200;
        m_outcome.statuses.push_back("SyncDone " + std::to_string(device->SyncDone(id, &status)) +
                                     " " + std::to_string(status));
        device->AbortSync(id, 200);
        m_rowsAfterSessions.push_back(db.Dump());
    }

    // Back to the state before the first run: no sessions, rows, lines or calls. The clients'
    // objects are new, their sinks advised with `options`.
    void Reset(uint32_t options = 0) {
        device.reset();
        pim.reset();
        pim = NewClient(pimSink, options);
        device = NewClient(deviceSink, options);
        pimSink->SetEngine(pim);
        deviceSink->SetEngine(device);
        for (const char* table :
             {"SYNCINFO", "SERVERDATARECORD", "PIMDATARECORD", "DEVICEDATARECORD",
              "RECURRENCYMAPPING", "DEVICEINFO", "SYNCSETTINGS", "PIMSETTINGS"}) {
            db.Exec(std::string("DELETE FROM ") + table);
        }
        AddDevice({{"SyncContacts", "1"}, {"Contact.ForceFullSync", "0"}, {"ConflictRes", "0"}});
        CSyncSessionRegistry::ResetSessionCounterForTests();
        logs.Clear();
        pimSink->ClearCalls();
        deviceSink->ClearCalls();
    }

    Outcome m_outcome;
    std::vector<std::string> m_rowsAfterSessions;
};

void ExpectSameOutcome(const Outcome& perItem, const Outcome& batched) {
    EXPECT_EQ(perItem.statuses, batched.statuses);
    EXPECT_EQ(perItem.deviceCalls, batched.deviceCalls);
    EXPECT_EQ(perItem.pimCalls, batched.pimCalls);
    EXPECT_EQ(perItem.rows, batched.rows);
    EXPECT_EQ(perItem.summaryLines, batched.summaryLines);
    for (size_t i = 0; i < std::min(perItem.logLines.size(), batched.logLines.size()); ++i) {
        ASSERT_EQ(perItem.logLines[i], batched.logLines[i]) << "line " << i;
    }
    EXPECT_EQ(perItem.logLines.size(), batched.logLines.size());
}

TEST_F(BatchedSessionTest, BatchesLeaveWhatPerItemCallsLeave) {
    Reset();
    const Outcome perItem = Run(false);
    EXPECT_TRUE(pimSink->ItemBatches().empty());
    EXPECT_TRUE(deviceSink->ItemBatches().empty());
    Reset(ADVISE_ITEM_BATCHES);
    const Outcome batched = Run(true);

    // The runs did something worth comparing: items went both ways, removes with their Get
    // among them, in batches of more than one call (the Gets of the last synchronised copies of
    // updates in batches of their own), and rows and summary lines were written.
    EXPECT_GE(perItem.statuses.size(), 10u);
    EXPECT_EQ("MapLUID 0 200", perItem.statuses.at(perItem.statuses.size() - 3));
    EXPECT_NE(std::string::npos, perItem.rows.find("|d5|")) << perItem.rows;
    EXPECT_EQ(1u, pimSink->Count("Remove"));
    EXPECT_EQ(2u, deviceSink->Count("Remove"));
    EXPECT_GE(perItem.summaryLines.size(), 5u);
    EXPECT_EQ((std::vector<size_t>{1, 2}), deviceSink->ItemBatches());
    EXPECT_EQ((std::vector<size_t>{2, 2, 1, 2}), pimSink->ItemBatches());

    ExpectSameOutcome(perItem, batched);

    // Without a controller each batch's mapping rows are written in one transaction.
    Reset();
    const Outcome perItemAlone = Run(false, false);
    Reset(ADVISE_ITEM_BATCHES);
    const Outcome batchedAlone = Run(true, false);
    EXPECT_TRUE(batchedAlone.summaryLines.empty());
    EXPECT_EQ(perItem.rows, perItemAlone.rows);
    ExpectSameOutcome(perItemAlone, batchedAlone);

    // One call a batch: the status left by one batch goes in with the next.
    CSyncDeviceProxy::CItemBatch::SetMaxCallsForTests(1);
    Reset(ADVISE_ITEM_BATCHES);
    deviceSink->SetAnswerAt("Remove", 1, {S_OK, 500});
    const Outcome small = Run(true);
    deviceSink->ClearAnswersAt();
    CSyncDeviceProxy::CItemBatch::SetMaxCallsForTests(0);
    EXPECT_EQ((std::vector<size_t>{1, 1, 1}), deviceSink->ItemBatches());
    Reset();
    deviceSink->SetAnswerAt("Remove", 1, {S_OK, 500});
    ExpectSameOutcome(Run(false), small);
    deviceSink->ClearAnswersAt();
}

// A call inside a batch that fails, succeeds with another code, answers a status other than
// 200 or times out is handled exactly as the same answer to the per-item call: the calls after
// a failing one are not made, and the send ends there.
TEST_F(BatchedSessionTest, AFailingCallInsideABatchIsHandledAsThePerItemCall) {
    struct Case {
        const char* name;
        bool pimSide;
        const char* method;
        size_t nth;
        SinkAnswer answer;
        const char* sign;  // a line of the per-item run that shows the answer took effect
    };
    const Case cases[] = {
        {"the first of two adds fails", true, "Add", 1, {E_FAIL, 500}, "Failed to send item"},
        {"the second add fails", true, "Add", 2, {E_FAIL, 500}, "Failed to send item"},
        {"an add succeeds with S_FALSE", true, "Add", 1, {S_FALSE, 200}, "Failed to send item"},
        {"an add answers 500", true, "Add", 1, {S_OK, 500}, "SMLStatus: 500"},
        {"an add leaves the status unwritten", true, "Add", 2, {S_OK, 0, false}, "Sent item"},
        {"an add times out", true, "Add", 2, {RPC_E_TIMEOUT, 0, false}, "call time limit"},
        {"the Get of a last synchronised copy fails",
         true,
         "Get",
         1,
         {E_FAIL, 404},
         "Fire_Get failed for CP 0 returned 0x80004005"},
        {"the Get before a remove fails", true, "Get", 3, {E_FAIL, 404}, "Failed to get item"},
        {"a remove fails", true, "Remove", 1, {E_FAIL, 500}, "Failed to send item"},
        {"the first of two updates fails", true, "Update", 1, {E_FAIL, 500}, "Failed to send item"},
        {"the first of two removes fails",
         false,
         "Remove",
         1,
         {E_FAIL, 500},
         "Failed to send item"},
        {"the Get before the second remove fails",
         false,
         "Get",
         2,
         {E_FAIL, 404},
         "Failed to get item"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSink& sink = c.pimSide ? *pimSink : *deviceSink;
        Outcome outcomes[2];
        for (const bool batched : {false, true}) {
            Reset(batched ? uint32_t{ADVISE_ITEM_BATCHES} : 0u);
            sink.SetAnswerAt(c.method, c.nth, c.answer);
            outcomes[batched] = Run(batched);
            sink.ClearAnswersAt();
        }
        EXPECT_NE(0u, logs.Count(c.sign));
        EXPECT_FALSE(sink.ItemBatches().empty());
        ExpectSameOutcome(outcomes[0], outcomes[1]);
    }
}

TEST_F(BatchedSessionTest, ListsOfDifferentLengthsAreRefusedWhole) {
    Reset();
    const SyncReqResult r = SyncReq(0, 101, u"200", u"", u"N1");
    ASSERT_EQ(S_OK, r.hr);
    // One status slot for two items is the mismatch. The S_OK placed in results beforehand shows
    // that a refused batch empties the list, so no old result can be read as a new one.
    std::vector<int32_t> statuses{0};
    std::vector<HRESULT> results{S_OK};
    EXPECT_EQ(E_INVALIDARG,
              device->AddBatch(r.sessionId, {NamedCard(u"d1", u"Ann"), NamedCard(u"d2", u"Bob")},
                               statuses, results));
    EXPECT_TRUE(results.empty());
    // Here the old and new LUIDs already differ in number, two against one.
    EXPECT_EQ(E_INVALIDARG, device->MapLUIDBatch(r.sessionId, u"dev1", XCARD, {u"a", u"b"}, {u"c"},
                                                 statuses, results));
    // Not even the first item, which does have a status slot, may be tried before the lengths are
    // checked.
    EXPECT_EQ(0u, logs.Count("Trying to add"));
    // The refusals leave the session usable, so it can still be ended normally.
    EXPECT_EQ(S_OK, device->AbortSync(r.sessionId, 200));
}

}  // namespace
}  // namespace halyard::testing
