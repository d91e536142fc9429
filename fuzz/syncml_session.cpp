// Fuzzes the SyncML server's sessions: the input is a sequence of message bodies (split at
// "\n--\n"), each sent in a header of one device's session (a good login in the first), to a
// server over a fresh device store and a scripted engine that answers every call and sends the
// device two adds, an update and a deletion at SyncDone. Every answer must be a SyncML message
// or an HTTP error; nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QuietLog.h"
#include "platform/Text.h"
#include "syncml/DeviceStore.h"
#include "syncml/SmlAuth.h"
#include "syncml/SmlTree.h"
#include "syncml/SyncMLServer.h"
#include "toolbox/XCard.h"
#include "toolbox/XObject.h"
#include "toolbox/XSerialization.h"

namespace {

using namespace halyard;

// Builds a contact and returns it in serialised form, the shape the sink takes for adds and
// updates. The PIM LUID is "p" plus the device LUID, so "1" gives "p1", and the two adds, with no
// device LUID yet, both carry plain "p".
Blob Card(const char* family, const char* luid, size_t noteSize) {
    std::unique_ptr<CXObject> item = CreateXObject(XCARD);
    item->SetValue(CXCard::PARAM_NAME_FAMILY, FromUtf8(family));
    item->SetValue(CXCard::PARAM_COMMENT, Text(noteSize, u'n'));
    item->SetDeviceLuid(FromUtf8(luid));
    item->SetPimLuid(FromUtf8(std::string("p") + luid));
    Blob blob;
    DoSerialize(*item, blob);
    return blob;
}

// Apart from the sync request, the calls report status 200 whatever their arguments, so the fuzzed
// input steers the server and not the engine.
class ScriptedEngine final : public ISyncEngine {
public:
    HRESULT Add(int32_t, const Blob&, int32_t* s) override { return Ok(s); }
    HRESULT Update(int32_t, const Blob&, int32_t* s) override { return Ok(s); }
    HRESULT Remove(int32_t, const Blob&, int32_t* s) override { return Ok(s); }
    // An empty last anchor is answered with 508, SyncML's "refresh required", and any other with
    // 200, so the input can reach both the slow and the normal sync path.
    HRESULT SyncReq(int32_t* session, const Text&, const Text& last, const Text&, int32_t,
                    Text*, const Text&, int32_t* s) override {
        *session = 7;
        *s = last.empty() ? 508 : 200;
        return S_OK;
    }
    HRESULT AbortSync(int32_t, int32_t) override { return S_OK; }
    HRESULT DoSync(int32_t, int32_t, int32_t* s) override { return Ok(s); }
    HRESULT MapLUID(int32_t, const Text&, int32_t, const Text&, const Text&,
                    int32_t* s) override {
        return Ok(s);
    }
    // The changes are pushed into the sink before this call returns, so the server is re-entered
    // while it still waits for SyncDone.
    HRESULT SyncDone(int32_t session, int32_t* s) override {
        if (auto sink = m_sink.lock()) {
            int32_t status = 200;
            sink->Add(session, XCARD, Card("Kim", "", 40), &status);
            // The note alone is longer than the 4000 bytes that Wrap announces as MaxMsgSize, so
            // this contact cannot go whole in one message, yet it stays far below maxObjSize.
            sink->Add(session, XCARD, Card("Lee", "", 9000), &status);
            sink->Update(session, XCARD, Card("Stone", "1", 10), &status);
            sink->Remove(session, XCARD, u"2", &status);
        }
        return Ok(s);
    }
    HRESULT FailedItem(int32_t, const Blob&, int32_t* s) override { return Ok(s); }
    HRESULT Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie) override {
        // Held weakly, so the engine does not prolong the sink's life; SyncDone sends nothing once
        // the sink is gone.
        m_sink = sink;
        *cookie = 1;
        return S_OK;
    }
    HRESULT Unadvise(uint32_t) override { return S_OK; }

private:
    static HRESULT Ok(int32_t* s) {
        *s = 200;
        return S_OK;
    }
    std::weak_ptr<ISyncDevice2> m_sink;
};

class Account final : public IDeviceConfig {
public:
    // The device id and the login must match the Source and the credentials that Wrap writes, or
    // the sessions would not get past authentication.
    HRESULT GetDeviceInfo(int32_t, const Text& did, Text* name, Text* user, Text* password,
                          Text*) override {
        if (did != u"fuzz-dev") {
            return E_FAIL;
        }
        *name = u"Fuzz";
        *user = u"u";
        *password = u"p";
        return S_OK;
    }
};

class Access final : public syncml::IEngineAccess {
public:
    HRESULT CreateSyncEngine(std::shared_ptr<ISyncEngine>* engine) override {
        *engine = std::make_shared<ScriptedEngine>();
        return S_OK;
    }
    IDeviceConfig* DeviceConfig() override { return &m_account; }

private:
    Account m_account;
};

// The body goes in unescaped, so its markup can be broken or close the surrounding elements early.
std::string Wrap(std::string_view body, int msgId) {
    std::string cred;
    if (msgId == 1) {
        cred =
            "<Cred><Meta><Type xmlns='syncml:metinf'>syncml:auth-basic</Type><Format "
            "xmlns='syncml:metinf'>b64</Format></Meta><Data>" +
            syncml::Base64Encode("u:p") + "</Data></Cred>";
    }
    // A leading "!" is a marker, cut off before sending, that leaves out Final: "!x" sends "x" in
    // an unfinished package, while an empty body still gets Final.
    const bool final = body.empty() || body.front() != '!';
    if (!final) {
        body.remove_prefix(1);
    }
    return "<SyncML xmlns='SYNCML:SYNCML1.2'><SyncHdr><VerDTD>1.2</VerDTD><VerProto>SyncML/1.2"
           "</VerProto><SessionID>1</SessionID><MsgID>" +
           std::to_string(msgId) +
           "</MsgID><Target><LocURI>http://h/sync</LocURI></Target><Source><LocURI>fuzz-dev"
           "</LocURI></Source>" +
           cred + "<Meta><MaxMsgSize xmlns='syncml:metinf'>4000</MaxMsgSize></Meta></SyncHdr>"
           "<SyncBody>" +
           std::string(body) + (final ? "<Final/>" : "") + "</SyncBody></SyncML>";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogForFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard::syncml;
    std::string error;
    std::unique_ptr<DeviceStore> store = DeviceStore::Open(":memory:", &error);
    if (!store) {
        std::abort();
    }
    Access access;
    ServerConfig config;
    config.maxMsgSize = 65536;
    config.maxObjSize = 100000;
    // The server gets plain pointers to access and store, so both are declared before it and
    // destroyed after it.
    SyncMLServer server(config, &access, store.get(), "http://h/sync");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string token;
    // Eight messages bound the work for one input; whatever follows them is ignored.
    for (int msgId = 1; msgId <= 8 && !input.empty(); ++msgId) {
        const size_t cut = input.find("\n--\n");
        const std::string_view body = input.substr(0, cut);
        // For "A\n--\nB" cut is 1, the body is "A" and "B" remains. Without the npos test, cut + 4
        // would wrap round to 3 and the loop would go on with a tail of the last body.
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 4);
        HttpRequest request;
        // A body that is a whole message goes as it is.
        request.body = body.rfind("<SyncML", 0) == 0 ? std::string(body) : Wrap(body, msgId);
        request.contentType = "application/vnd.syncml+xml";
        request.sessionToken = token;
        const HttpResponse answer = server.Handle(request);
        if (answer.httpStatus == 200) {
            SmlElement root;
            if (!Decode(Encoding::Xml, answer.body, &root, &error)) {
                std::abort();  // the server's own answer is no SyncML message
            }
            const std::string resp = root.TextAt("SyncHdr/RespURI");
            const size_t at = resp.find("?s=");
            if (at != std::string::npos) {
                token = resp.substr(at + 3);
            }
        }
    }
    return 0;
}
