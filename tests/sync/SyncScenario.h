// The scenario fixture of the synchronisation core: a fresh mapping database with its rows, a
// session context with the device's settings and both sides' capabilities, the behaviours of the
// session, and a scripted device sink and PIM sink attached to the session registry. A scenario
// files the items each side reports, runs the phases of SyncDone, and checks the calls each sink
// received and the PIMDATARECORD rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SyncTestItems.h"
#include "session/SyncDeviceProxy.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSessionRegistry.h"
#include "support/LogCapture.h"
#include "support/ScriptedSink.h"
#include "support/TestDatabase.h"
#include "sync/SyncBehaviourContainer.h"
#include "toolbox/XSerialization.h"

namespace halyard::testing {

inline constexpr char16_t kDeviceDid[] = u"DEV-1";
inline constexpr char16_t kPimDid[] = u"PIM-DID";

// One PIMDATARECORD row as text: "DID|type|LUID|GUID|status".
using Rows = std::vector<std::string>;

// Records the summary lines of the sync controller.
class RecordingController : public ISyncControllerDevice {
public:
    HRESULT GetCapabilityId(Text* id) override {
        *id = u"cap";
        return S_OK;
    }
    HRESULT AddDataLine(const Text& line) override {
        dataLines.push_back(ToUtf8(line));
        return S_OK;
    }
    HRESULT AddErrorLine(const Text& line) override {
        errorLines.push_back(ToUtf8(line));
        return S_OK;
    }
    std::vector<std::string> dataLines;
    std::vector<std::string> errorLines;
};

class ControllerLocator : public ISyncControllerLocator {
public:
    explicit ControllerLocator(std::shared_ptr<RecordingController> controller)
        : m_controller(std::move(controller)) {}
    std::shared_ptr<ISyncControllerDevice> GetDevice(const Text&) override { return m_controller; }

private:
    std::shared_ptr<RecordingController> m_controller;
};

inline std::string Join(const Rows& rows) {
    std::string text;
    for (const std::string& row : rows) {
        text += row + "\n";
    }
    return text;
}

class SyncScenario : public ::testing::Test {
protected:
    SyncScenario() {
        m_deviceProxy->Advise(m_device, &m_cookie);
        m_pimProxy->Advise(m_pim, &m_cookie);
        m_registry = CSyncSessionRegistry::Get();
        m_registry->AttachSyncDevice(m_deviceProxy);
        m_registry->AttachSyncDevice(m_pimProxy);
        m_registry->SetDeviceProxy(m_deviceProxy);
        m_context->GetSettings().SetValue(u"ConflictRes", u"0");
        m_context->GetSettings().SetValue(u"FullSyncType", u"0");
        // The scenarios exercise the core: the calendar window and the completed-task filter
        // of the session policy (which also fetch items from the device) stay out of them.
        m_context->GetSettings().SetValue(u"CalSyncAll", u"1");
        m_context->GetSettings().SetValue(u"ToDoSyncAll", u"1");
    }
    ~SyncScenario() override {
        m_map.reset();
        m_context.reset();
        SetSyncControllerLocator(nullptr);
        m_registry->DetachSyncDevice(m_pimProxy.get());
        m_registry->DetachSyncDevice(m_deviceProxy.get());
    }

    // A sync controller that records the summary lines.
    std::shared_ptr<RecordingController> InstallController() {
        auto controller = std::make_shared<RecordingController>();
        SetSyncControllerLocator(std::make_shared<ControllerLocator>(controller));
        m_context->SetDeviceId(kDeviceDid);
        return controller;
    }

    void SetCaps(int32_t type, const std::vector<CapEntry>& both) {
        m_context->SetPimCapabilities(type, MakeCaps(both));
        m_context->SetDeviceCapabilities(type, MakeCaps(both));
    }

    // The behaviour of a type, created on first use with the settings and flags set so far.
    CSyncBehaviour& Behaviour(int32_t type) {
        if (CSyncBehaviour* existing = m_map->Lookup(type)) {
            return *existing;
        }
        auto behaviour = std::make_unique<CSyncBehaviour>(m_context.get(), type);
        behaviour->SetPIMName(kPimDid);
        CSyncBehaviour* raw = behaviour.get();
        m_map->Add(std::move(behaviour));
        return *raw;
    }

    // A mapped pair: the device's row and the PIM's row of one GUID.
    void AddMapping(int32_t type, const std::string& guid, const std::string& deviceLuid,
                    const std::string& pimLuid, int deviceStatus = 200, int pimStatus = 200) {
        const std::string t = std::to_string(type);
        m_db.Exec("INSERT INTO SERVERDATARECORD (ItemGUID, Status, ItemDate) VALUES ('" + guid +
                  "', 0, '0')");
        m_db.Exec("INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID, Status) VALUES ('" +
                  ToUtf8(kDeviceDid) + "', " + t + ", '" + deviceLuid + "', '" + guid + "', " +
                  std::to_string(deviceStatus) + ")");
        m_db.Exec("INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID, Status) VALUES ('" +
                  ToUtf8(kPimDid) + "', " + t + ", '" + pimLuid + "', '" + guid + "', " +
                  std::to_string(pimStatus) + ")");
    }

    // Items as the clients report them: a device item carries its LUID as UID, a PIM item its
    // PIM LUID.
    std::unique_ptr<CXObject> DeviceItem(int32_t type, const std::string& luid,
                                         const std::vector<Param>& params = {}) {
        auto item = MakeItem(type, XORIGIN_DEVICE, params);
        item->SetUID(FromUtf8(luid));
        return item;
    }
    std::unique_ptr<CXObject> PimItem(int32_t type, const std::string& luid,
                                      const std::vector<Param>& params = {}) {
        auto item = MakeItem(type, XORIGIN_PIM, params);
        item->SetPimLuid(FromUtf8(luid));
        return item;
    }

    // The PIM's DoSync (identifiers of its items), then the phases of the device's SyncDone.
    bool RunSyncDone(int32_t* status = nullptr) {
        for (CSyncBehaviour* behaviour : m_map->GetBehaviours()) {
            behaviour->SetGuidLuidsForXObjectsFromPim();
        }
        int32_t sendStatus = 0;
        m_map->DoPreSynchronizationOperations();
        m_map->ApplyPreSynchronisationFilters();
        m_map->LogInternalStatus(3);
        m_map->PerformSynchronisation();
        m_map->LogInternalStatus(1);
        m_map->ApplyPostSynchronisationFilters();
        m_map->LogInternalStatus(2);
        m_map->TransformOutputItemsBeforeSendOperation();
        m_map->LogInternalStatus(0);
        m_map->NotifyChangeInformation();
        const bool sent = m_map->ProcessSendOperations(&sendStatus);
        m_map->LogInternalStatus(4);
        // As the session does once both clients took SyncDone.
        if (sent) {
            m_map->ForgetSentRemovals();
        }
        if (status != nullptr) {
            *status = sendStatus;
        }
        return sent;
    }

    Rows MappingRows() const {
        Rows rows;
        for (const auto& r :
             m_db.Rows("SELECT DID, DataType, LUID, ItemGUID, Status FROM PIMDATARECORD ORDER BY "
                       "DID, DataType, LUID")) {
            rows.push_back(r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4]);
        }
        return rows;
    }
    // The rows with the GUID column replaced by a letter per distinct GUID (A, B, ...) in order
    // of appearance, so that new GUIDs can be compared.
    Rows MappingRowsWithGuidLetters() const {
        Rows rows;
        std::vector<std::string> guids;
        for (const auto& r :
             m_db.Rows("SELECT DID, DataType, LUID, ItemGUID, Status FROM PIMDATARECORD ORDER BY "
                       "DID, DataType, LUID")) {
            size_t index = 0;
            while (index < guids.size() && guids[index] != r[3]) {
                ++index;
            }
            if (index == guids.size()) {
                guids.push_back(r[3]);
            }
            rows.push_back(r[0] + "|" + r[1] + "|" + r[2] + "|" +
                           std::string(1, static_cast<char>('A' + index)) + "|" + r[4]);
        }
        return rows;
    }

    // The methods a sink received, leaving out the announcements.
    static std::vector<std::string> Sends(const ScriptedSink& sink) {
        std::vector<std::string> sends;
        for (const SinkCall& call : sink.Calls()) {
            if (call.method != "NotifyChanges") {
                sends.push_back(call.method + (call.text.empty() ? "" : " " + ToUtf8(call.text)));
            }
        }
        return sends;
    }
    // The announcements a sink received as "type:kind=count".
    static std::vector<std::string> Announcements(const ScriptedSink& sink) {
        std::vector<std::string> lines;
        for (const SinkCall& call : sink.CallsOf("NotifyChanges")) {
            lines.push_back(std::to_string(call.objectType) + ":" + std::to_string(call.kind) +
                            "=" + std::to_string(call.count));
        }
        return lines;
    }
    // The item of the n-th Add or Update call.
    static std::unique_ptr<CXObject> SentItem(const ScriptedSink& sink, const std::string& method,
                                              size_t n = 0) {
        std::unique_ptr<CXObject> item;
        const auto calls = sink.CallsOf(method);
        if (n < calls.size()) {
            UndoSerialize(item, calls[n].blob);
        }
        return item;
    }

    TestDatabase m_db;
    LogCapture m_logs;
    std::shared_ptr<ScriptedSink> m_device = std::make_shared<ScriptedSink>();
    std::shared_ptr<ScriptedSink> m_pim = std::make_shared<ScriptedSink>();
    std::shared_ptr<CSyncDeviceProxy> m_deviceProxy = std::make_shared<CSyncDeviceProxy>();
    std::shared_ptr<CSyncDeviceProxy> m_pimProxy = std::make_shared<CSyncDeviceProxy>();
    std::shared_ptr<CSyncSessionRegistry> m_registry;
    uint32_t m_cookie = 0;
    std::unique_ptr<CSyncSessionContext> m_context = [] {
        auto context = std::make_unique<CSyncSessionContext>(7);
        context->SetDeviceId(kDeviceDid);
        context->SetPimName(kPimDid);
        for (int32_t type : {XCARD, XTODO, XEVENT, XNOTE, XMAIL}) {
            context->SetFullSync(type, false);
        }
        return context;
    }();
    std::unique_ptr<CBehaviourMap> m_map = std::make_unique<CBehaviourMap>();
};

}  // namespace halyard::testing
