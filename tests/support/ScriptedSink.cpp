#include "support/ScriptedSink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XSerialization.h"

namespace halyard::testing {

Blob ItemBlob(const CXObject& item) {
    Blob blob;
    // A failed expectation does not stop the test, so the caller still receives whatever the blob
    // holds at that point.
    EXPECT_TRUE(DoSerialize(item, blob));
    return blob;
}

Blob CapabilitiesBlob(const CXObjectCapabilities& capabilities) {
    Blob blob;
    EXPECT_TRUE(DoSerialize(capabilities, blob));
    return blob;
}

ScriptedSink::ScriptedSink() = default;
ScriptedSink::~ScriptedSink() = default;

void ScriptedSink::SetAnswerAt(const std::string& method, size_t nth, SinkAnswer answer) {
    m_nthAnswers[{method, nth}] = answer;
}

void ScriptedSink::SetAnswer(const std::string& method, SinkAnswer answer) {
    m_answers[method] = answer;
}

void ScriptedSink::SetAnswer(const std::string& method, int32_t objectType, SinkAnswer answer) {
    // An entry here wins over the method-wide answer, whichever of the two was set first.
    m_typeAnswers[{method, objectType}] = answer;
}

void ScriptedSink::SetCapabilities(int32_t objectType, const CXObjectCapabilities& capabilities) {
    // The record is serialised now, so changes the test makes to it afterwards do not reach the
    // sink.
    m_capabilities[objectType] = CapabilitiesBlob(capabilities);
}

void ScriptedSink::SetCapabilitiesBlob(int32_t objectType, Blob blob) {
    m_capabilities[objectType] = std::move(blob);
}

void ScriptedSink::SetItem(const Text& luid, const CXObject& item) {
    m_items[luid] = ItemBlob(item);
}

void ScriptedSink::SetReport(int32_t objectType, std::vector<ReportedItem> items) {
    m_reports[objectType] = std::move(items);
}

std::vector<std::string> ScriptedSink::Methods() const {
    std::vector<std::string> methods;
    for (const SinkCall& call : m_calls) {
        methods.push_back(call.method);
    }
    return methods;
}

size_t ScriptedSink::Count(const std::string& method) const {
    return static_cast<size_t>(std::count_if(
        m_calls.begin(), m_calls.end(), [&](const SinkCall& c) { return c.method == method; }));
}

// Returns copies, so the result stays valid when later calls grow m_calls or ClearCalls empties
// it.
std::vector<SinkCall> ScriptedSink::CallsOf(const std::string& method) const {
    std::vector<SinkCall> calls;
    for (const SinkCall& call : m_calls) {
        if (call.method == method) {
            calls.push_back(call);
        }
    }
    return calls;
}

HRESULT ScriptedSink::Answer(SinkCall call, int32_t* status) {
    if (status) {
        call.status = *status;  // what the caller's variable held
    }
    SinkAnswer answer;
    if (auto nth = m_nthAnswers.find({call.method, Count(call.method) + 1});
        nth != m_nthAnswers.end()) {
        answer = nth->second;
    } else if (auto it = m_typeAnswers.find({call.method, call.objectType});
               it != m_typeAnswers.end()) {
        answer = it->second;
    } else if (auto it2 = m_answers.find(call.method); it2 != m_answers.end()) {
        answer = it2->second;
    }
    m_calls.push_back(call);
    if (m_hook) {
        // The hook gets its own copy: a nested call to this sink may grow m_calls meanwhile.
        const SinkCall recorded = m_calls.back();
        m_hook(recorded);
    }
    if (status && answer.writeStatus) {
        *status = answer.status;
    }
    return answer.hr;
}

namespace {
SinkCall MakeCall(const char* method, int32_t sessionId, int32_t objectType) {
    SinkCall call;
    call.method = method;
    call.sessionId = sessionId;
    call.objectType = objectType;
    return call;
}
}  // namespace

HRESULT ScriptedSink::GetDeviceName(int32_t sessionId, Text* deviceName, int32_t objectType,
                                    int32_t* status) {
    const HRESULT hr = Answer(MakeCall("GetDeviceName", sessionId, objectType), status);
    // The name is delivered even when the scripted HRESULT is a failure; Get and GetCapabilities
    // treat their blobs the same way.
    if (deviceName) {
        *deviceName = m_deviceName;
    }
    return hr;
}

HRESULT ScriptedSink::Add(int32_t sessionId, int32_t objectType, const Blob& blob,
                          int32_t* status) {
    SinkCall call = MakeCall("Add", sessionId, objectType);
    call.blob = blob;
    return Answer(std::move(call), status);
}

HRESULT ScriptedSink::Update(int32_t sessionId, int32_t objectType, const Blob& blob,
                             int32_t* status) {
    SinkCall call = MakeCall("Update", sessionId, objectType);
    call.blob = blob;
    return Answer(std::move(call), status);
}

HRESULT ScriptedSink::Remove(int32_t sessionId, int32_t objectType, const Text& luid,
                             int32_t* status) {
    SinkCall call = MakeCall("Remove", sessionId, objectType);
    call.text = luid;
    return Answer(std::move(call), status);
}

HRESULT ScriptedSink::SyncReq(int32_t sessionId, int32_t* status, int32_t objectType,
                              const Text& syncType, const Text& credentials,
                              const Text& pimProgId) {
    SinkCall call = MakeCall("SyncReq", sessionId, objectType);
    call.text = syncType;
    call.text2 = credentials;
    call.text3 = pimProgId;
    return Answer(std::move(call), status);
}

HRESULT ScriptedSink::GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                              const Text& stopTime, const Text& filter,
                              const std::vector<Text>& luids, int32_t* status) {
    SinkCall call = MakeCall("GetData", sessionId, objectType);
    call.text2 = startTime;
    call.text3 = stopTime;
    call.filter = filter;
    call.luids = luids;
    // The status is already written when the report starts, while the HRESULT is held back until
    // the end. A scripted failure does not suppress the report.
    const HRESULT hr = Answer(std::move(call), status);
    // The sink holds the engine weakly. Locking it keeps it alive for the whole report; if it was
    // never set or is already gone, nothing is reported.
    const std::shared_ptr<ISyncEngine> engine = m_engine.lock();
    auto report = m_reports.find(objectType);
    if (engine && report != m_reports.end() && m_reportInBatches) {
        const std::vector<ReportedItem>& items = report->second;
        // Splits the report into runs of equal kind without reordering it. ADD, ADD, REMOVE, ADD
        // becomes AddBatch with two blobs, RemoveBatch with one and AddBatch with one.
        for (size_t begin = 0; begin < items.size();) {
            size_t end = begin;
            std::vector<Blob> blobs;
            // The item at begin matches itself, so a run has at least one blob and the outer loop
            // moves forward.
            while (end < items.size() && items[end].kind == items[begin].kind) {
                blobs.push_back(items[end++].blob);
            }
            std::vector<int32_t> statuses(blobs.size(), 0);
            std::vector<HRESULT> results;
            switch (items[begin].kind) {
                case ReportedItem::ADD:
                    engine->AddBatch(sessionId, blobs, statuses, results);
                    break;
                case ReportedItem::UPDATE:
                    engine->UpdateBatch(sessionId, blobs, statuses, results);
                    break;
                case ReportedItem::REMOVE:
                    engine->RemoveBatch(sessionId, blobs, statuses, results);
                    break;
                case ReportedItem::FAILED:
                    engine->FailedItemBatch(sessionId, blobs, statuses, results);
                    break;
            }
            for (size_t i = 0; i < blobs.size(); ++i) {
                // An engine that returns fewer results than blobs gets E_UNEXPECTED for the rest,
                // so there is still one entry for each item.
                m_reportResults.emplace_back(i < results.size() ? results[i] : E_UNEXPECTED,
                                             statuses[i]);
            }
            begin = end;
        }
    } else if (engine && report != m_reports.end()) {
        for (const ReportedItem& item : report->second) {
            int32_t itemStatus = 0;
            HRESULT itemHr = E_UNEXPECTED;
            switch (item.kind) {
                case ReportedItem::ADD:
                    itemHr = engine->Add(sessionId, item.blob, &itemStatus);
                    break;
                case ReportedItem::UPDATE:
                    itemHr = engine->Update(sessionId, item.blob, &itemStatus);
                    break;
                case ReportedItem::REMOVE:
                    itemHr = engine->Remove(sessionId, item.blob, &itemStatus);
                    break;
                case ReportedItem::FAILED:
                    itemHr = engine->FailedItem(sessionId, item.blob, &itemStatus);
                    break;
            }
            // Adds one pair for each item, as the batch path does, so both modes line up with the
            // report by index. Entries pile up over several GetData calls, and ClearCalls does not
            // drop them.
            m_reportResults.emplace_back(itemHr, itemStatus);
        }
    }
    return hr;
}

HRESULT ScriptedSink::SyncDone(int32_t sessionId, int32_t status) {
    SinkCall call = MakeCall("SyncDone", sessionId, 0);
    call.status = status;
    // The status came in by value, so there is no variable to write back to and only the scripted
    // HRESULT has an effect.
    return Answer(std::move(call), nullptr);
}

HRESULT ScriptedSink::Get(int32_t sessionId, const Text& luid, int32_t objectType, Blob* blob,
                          int32_t* status) {
    SinkCall call = MakeCall("Get", sessionId, objectType);
    call.text = luid;
    const HRESULT hr = Answer(std::move(call), status);
    if (blob) {
        // The lookup uses the LUID alone. The object type is recorded and can select the answer,
        // but two types that share a LUID get the same item.
        auto it = m_items.find(luid);
        *blob = it == m_items.end() ? Blob() : it->second;
    }
    return hr;
}

HRESULT ScriptedSink::ItemBatch(int32_t sessionId, const std::vector<SinkItemCall>& calls,
                                int32_t status, std::vector<SinkItemReply>& replies) {
    m_itemBatches.push_back(calls.size());
    return ISyncDevice2::ItemBatch(sessionId, calls, status, replies);
}

HRESULT ScriptedSink::RemoveAll(int32_t sessionId, int32_t objectType, int32_t* status) {
    return Answer(MakeCall("RemoveAll", sessionId, objectType), status);
}

HRESULT ScriptedSink::GetCapabilities(int32_t sessionId, int32_t objectType, Blob* blob,
                                      int32_t* status) {
    const HRESULT hr = Answer(MakeCall("GetCapabilities", sessionId, objectType), status);
    if (blob) {
        // A blob set on purpose is returned as it is, even an empty one; the default record is
        // built only for a type without an entry.
        auto it = m_capabilities.find(objectType);
        *blob = it != m_capabilities.end() ? it->second : CapabilitiesBlob(CXObjectCapabilities());
    }
    return hr;
}

HRESULT ScriptedSink::AddDeviceId(int32_t sessionId, const Text& deviceId, int32_t* status) {
    SinkCall call = MakeCall("AddDeviceId", sessionId, 0);
    call.text = deviceId;
    return Answer(std::move(call), status);
}

HRESULT ScriptedSink::NotifyChanges(int32_t sessionId, int32_t objectType, int32_t changeKind,
                                    int32_t count) {
    SinkCall call = MakeCall("NotifyChanges", sessionId, objectType);
    call.kind = changeKind;
    call.count = count;
    return Answer(std::move(call), nullptr);
}

}  // namespace halyard::testing
