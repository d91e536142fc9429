// The fixture of the engine tests: a fresh database, a log capture, and two in-process clients,
// each a SyncEngine object with a scripted sink advised on it (the PIM's object is created first,
// so that it is the PIM sink point).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/SyncEngine.h"
#include "engine/SyncSession.h"
#include "session/SyncDeviceProxy.h"
#include "session/SyncInterfaces.h"
#include "session/SyncSessionRegistry.h"
#include "support/LogCapture.h"
#include "support/ScriptedSink.h"
#include "support/TestDatabase.h"
#include "toolbox/XObject.h"
#include "toolbox/XSerialization.h"

namespace halyard::testing {

// Drives the sync engine in process, with the test playing both clients. SetUp builds a PIM and a
// device client around scripted sinks; a test then writes settings, anchors and mappings straight
// into the database, opens a session with SyncReq and passes the returned id to the later engine
// calls. What happened is read back from the sinks' recorded calls, the log capture and the
// tables. TearDown releases both clients and checks that the registry went with them.
inline const std::string kDid = "dev1";

// The session id and sync type are passed to the engine by pointer, so after the call they hold
// whatever it left there, not necessarily the arguments.
struct SyncReqResult {
    HRESULT hr = S_OK;
    int32_t sessionId = 0;
    Text syncType;
    int32_t status = 0;
};

class EngineFixture : public ::testing::Test {
protected:
    // An overriding SetUp has to call this one before it touches the sinks or clients, which are
    // null until then.
    void SetUp() override {
        CSyncSessionRegistry::ResetSessionCounterForTests();
        pimSink = std::make_shared<ScriptedSink>();
        deviceSink = std::make_shared<ScriptedSink>();
        deviceSink->SetDeviceName(u"DEVICE-NAME");
        pim = NewClient(pimSink);
        device = NewClient(deviceSink);
    }
    // Both clients must go before the registry check, so a test that keeps its own copy of `pim`
    // or `device` beyond its body makes the check fail.
    void TearDown() override {
        device.reset();
        pim.reset();
        SetSyncControllerLocator(nullptr);
        EXPECT_EQ(nullptr, CSyncSessionRegistry::Peek()) << "the last object ends the registry";
    }

    // A new SyncEngine object with `sink` advised on it (with Advise2 and `options` if any).
    static std::shared_ptr<ISyncEngine> NewClient(const std::shared_ptr<ScriptedSink>& sink,
                                                  uint32_t options = 0) {
        std::shared_ptr<ISyncEngine> object = CreateSyncEngineObject();
        uint32_t cookie = 0;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value; a failed advise is reported and the object is still returned.
        EXPECT_EQ(S_OK, options == 0 ? object->Advise(sink, &cookie)
                                     : object->Advise2(sink, options, &cookie));
        return object;
    }

    // A device account record with these sync settings.
    void AddDevice(const std::vector<std::pair<std::string, std::string>>& settings,
                   const std::string& did = kDid) {
        db.Exec("INSERT INTO DEVICEINFO (DID, DeviceName, User, Pass, nounce) VALUES ('" + did +
                "', 'Phone', 'u', 'p', 'n')");
        for (const auto& [name, value] : settings) {
            db.Exec("INSERT INTO SYNCSETTINGS (DID, Name, Value) VALUES ('" + did + "', '" + name +
                    "', '" + value + "')");
        }
    }
    // `type` is the object type, such as XCARD, whereas SyncReq takes the device's own number, 101
    // for the same contacts. `last` is the anchor to compare with SyncReq's, whose default is also
    // "A1".
    void AddAnchor(int32_t type, const std::string& last, const std::string& pcTime,
                   const std::string& did = kDid) {
        db.Exec("INSERT INTO SYNCINFO (DID, DataType, LastSync, SyncDone) VALUES ('" + did + "', " +
                std::to_string(type) + ", '" + last + "', '" + pcTime + "')");
    }
    void AddMapping(const std::string& did, int32_t type, const std::string& luid,
                    const std::string& guid, int32_t status = 200) {
        db.Exec("INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID, Status) VALUES ('" +
                did + "', " + std::to_string(type) + ", '" + luid + "', '" + guid + "', " +
                std::to_string(status) + ")");
    }

    SyncReqResult SyncReq(int32_t sessionId, int32_t smlType, const Text& syncType = u"200",
                          const Text& last = u"A1", const Text& next = u"A2",
                          ISyncEngine* object = nullptr, const Text& did = FromUtf8(kDid)) {
        // Failures are left to the caller, which checks `hr`; a null `object` sends the request
        // from the device client.
        SyncReqResult r;
        r.sessionId = sessionId;
        r.syncType = syncType;
        r.status = 0;
        r.hr =
            (object ? object : device.get())
                ->SyncReq(&r.sessionId, did, last, next, smlType, &r.syncType, u"cred", &r.status);
        return r;
    }

    // Null when no registry exists, so callers dereference the result only while a client and the
    // session are alive.
    static std::shared_ptr<CSyncSession> Session(int32_t id) {
        std::shared_ptr<CSyncSessionRegistry> registry = CSyncSessionRegistry::Peek();
        return registry ? registry->FindSession(id) : nullptr;
    }

    // Cards from here differ only in UID; the value under 1004 is fixed.
    static Blob Card(const char16_t* uid) {
        std::unique_ptr<CXObject> item = CreateXObject(XCARD);
        item->SetUID(uid);
        item->AddValue(1004, u"Ann");
        return ItemBlob(*item);
    }

    // Declared first, so it is built before and destroyed after the log capture, sinks and
    // clients.
    TestDatabase db;
    LogCapture logs;
    std::shared_ptr<ScriptedSink> pimSink;
    std::shared_ptr<ScriptedSink> deviceSink;
    std::shared_ptr<ISyncEngine> pim;
    std::shared_ptr<ISyncEngine> device;
};

}  // namespace halyard::testing
