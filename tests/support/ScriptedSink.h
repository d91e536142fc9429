// A scriptable in-process client sink (ISyncDevice2) for the device side or the PIM side: it
// answers each method with a scripted HRESULT and status (per method, optionally per object
// type), returns scripted device names, capability records and items, records every call it
// receives, and can run a hook during a call (to call back into the engine re-entrantly).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "session/SyncInterfaces.h"

namespace halyard {
class CXObject;
class CXObjectCapabilities;
}  // namespace halyard

namespace halyard::testing {

// One received call. Fields a method does not have keep their defaults.
struct SinkCall {
    std::string method;
    int32_t sessionId = 0;
    int32_t objectType = 0;
    Text text;                // LUID (Remove, Get), device id (AddDeviceId), sync type (SyncReq)
    Text text2;               // credentials (SyncReq), start time (GetData)
    Text text3;               // PIM ProgID (SyncReq), stop time (GetData)
    Text filter;              // GetData
    std::vector<Text> luids;  // GetData
    Blob blob;                // Add, Update
    int32_t status = 0;       // status passed in (SyncDone) or found in the caller's variable
    int32_t kind = 0;         // NotifyChanges
    int32_t count = 0;        // NotifyChanges
};

// How a method answers.
struct SinkAnswer {
    HRESULT hr = S_OK;
    int32_t status = 200;
    bool writeStatus = true;
};

// An item that a sink reports to the engine while it answers GetData.
struct ReportedItem {
    enum Kind { ADD, UPDATE, REMOVE, FAILED };
    Kind kind = ADD;
    Blob blob;
};

class ScriptedSink : public ISyncDevice2 {
public:
    ScriptedSink();
    ~ScriptedSink() override;

    // The answer of `method` ("GetDeviceName", "SyncReq", ...) for every type, or for one type.
    void SetAnswer(const std::string& method, SinkAnswer answer);
    void SetAnswer(const std::string& method, int32_t objectType, SinkAnswer answer);
    // The answer of the nth call of `method` (from 1, counted since the last ClearCalls), over
    // the ones above.
    void SetAnswerAt(const std::string& method, size_t nth, SinkAnswer answer);
    void ClearAnswersAt() { m_nthAnswers.clear(); }
    // GetDeviceName's name.
    void SetDeviceName(const Text& name) { m_deviceName = name; }
    // GetCapabilities' blob for a type; by default an empty capability record.
    void SetCapabilities(int32_t objectType, const CXObjectCapabilities& capabilities);
    void SetCapabilitiesBlob(int32_t objectType, Blob blob);
    // Get's blob for a LUID; an unknown LUID answers with an empty blob.
    void SetItem(const Text& luid, const CXObject& item);
    // The engine object of this client (not owned), through which the sink reports items.
    void SetEngine(const std::shared_ptr<ISyncEngine>& engine) { m_engine = engine; }
    // While answering GetData for `objectType` the sink reports these items to its engine object
    // (Add, Update, Remove or FailedItem with the call's session id), in order; each result and
    // status is kept in ReportResults.
    void SetReport(int32_t objectType, std::vector<ReportedItem> items);
    // When set, each run of reported items of one kind goes in one batch call.
    void SetReportInBatches(bool batches) { m_reportInBatches = batches; }
    const std::vector<std::pair<HRESULT, int32_t>>& ReportResults() const {
        return m_reportResults;
    }
    // Runs during every call, after it was recorded and before it answers.
    void SetHook(std::function<void(const SinkCall&)> hook) { m_hook = std::move(hook); }

    const std::vector<SinkCall>& Calls() const { return m_calls; }
    std::vector<std::string> Methods() const;
    size_t Count(const std::string& method) const;
    // The calls of one method, in order.
    std::vector<SinkCall> CallsOf(const std::string& method) const;
    void ClearCalls() {
        m_calls.clear();
        m_itemBatches.clear();
    }

    HRESULT GetDeviceName(int32_t sessionId, Text* deviceName, int32_t objectType,
                          int32_t* status) override;
    HRESULT Add(int32_t sessionId, int32_t objectType, const Blob& blob, int32_t* status) override;
    HRESULT Update(int32_t sessionId, int32_t objectType, const Blob& blob,
                   int32_t* status) override;
    HRESULT Remove(int32_t sessionId, int32_t objectType, const Text& luid,
                   int32_t* status) override;
    HRESULT SyncReq(int32_t sessionId, int32_t* status, int32_t objectType, const Text& syncType,
                    const Text& credentials, const Text& pimProgId) override;
    HRESULT GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                    const Text& stopTime, const Text& filter, const std::vector<Text>& luids,
                    int32_t* status) override;
    HRESULT SyncDone(int32_t sessionId, int32_t status) override;
    HRESULT Get(int32_t sessionId, const Text& luid, int32_t objectType, Blob* blob,
                int32_t* status) override;
    HRESULT RemoveAll(int32_t sessionId, int32_t objectType, int32_t* status) override;
    HRESULT GetCapabilities(int32_t sessionId, int32_t objectType, Blob* blob,
                            int32_t* status) override;
    HRESULT AddDeviceId(int32_t sessionId, const Text& deviceId, int32_t* status) override;
    HRESULT NotifyChanges(int32_t sessionId, int32_t objectType, int32_t changeKind,
                          int32_t count) override;
    // Records the batch's length (ItemBatches), then makes the per-item calls, which are
    // recorded and answered as ever.
    HRESULT ItemBatch(int32_t sessionId, const std::vector<SinkItemCall>& calls, int32_t status,
                      std::vector<SinkItemReply>& replies) override;
    // The length of every ItemBatch received, in order.
    const std::vector<size_t>& ItemBatches() const { return m_itemBatches; }

private:
    HRESULT Answer(SinkCall call, int32_t* status);

    std::map<std::string, SinkAnswer> m_answers;
    std::map<std::pair<std::string, int32_t>, SinkAnswer> m_typeAnswers;
    std::map<std::pair<std::string, size_t>, SinkAnswer> m_nthAnswers;
    Text m_deviceName = u"PIM-DID";
    std::map<int32_t, Blob> m_capabilities;
    std::map<Text, Blob> m_items;
    std::function<void(const SinkCall&)> m_hook;
    std::weak_ptr<ISyncEngine> m_engine;
    std::map<int32_t, std::vector<ReportedItem>> m_reports;
    std::vector<std::pair<HRESULT, int32_t>> m_reportResults;
    bool m_reportInBatches = false;
    std::vector<SinkCall> m_calls;
    std::vector<size_t> m_itemBatches;
};

// The blob of an item / a capability record (fails the test when serialising fails).
Blob ItemBlob(const CXObject& item);
Blob CapabilitiesBlob(const CXObjectCapabilities& capabilities);

}  // namespace halyard::testing
