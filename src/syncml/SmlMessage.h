// The typed view of one SyncML message (SyncML Representation Protocol 1.1 and 1.2): the header,
// the commands of the body with their items, and the builders of the elements the server sends.
//
// ParseMessage reads a decoded tree (SmlTree.h) and checks what the server relies on: the
// versions, a SessionID and MsgID, numeric identifiers of bounded length. Commands it does not
// know are kept with their name so that the session can answer them with 406.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "syncml/SmlTree.h"

namespace halyard::syncml {

// The SyncML status codes the server writes.
namespace status {
constexpr int kOk = 200;
constexpr int kItemAdded = 201;
constexpr int kAcceptedForProcessing = 202;
constexpr int kConflictResolvedWithMerge = 207;
constexpr int kConflictResolvedClientWins = 208;
constexpr int kConflictResolvedDuplicate = 209;
constexpr int kDeleteWithoutArchive = 210;
constexpr int kItemNotDeleted = 211;
constexpr int kAuthenticationAccepted = 212;
constexpr int kChunkedItemAccepted = 213;
constexpr int kNotExecuted = 215;
constexpr int kRefreshRequired = 508;
constexpr int kBadRequest = 400;
constexpr int kInvalidCredentials = 401;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kCommandNotAllowed = 405;
constexpr int kOptionalFeatureNotSupported = 406;
constexpr int kMissingCredentials = 407;
constexpr int kIncompleteCommand = 412;
constexpr int kRequestEntityTooLarge = 413;
constexpr int kUnsupportedMediaType = 415;
constexpr int kAlreadyExists = 418;
constexpr int kRequestedSizeTooBig = 416;
constexpr int kSizeMismatch = 424;
constexpr int kCommandFailed = 500;
constexpr int kServiceUnavailable = 503;
constexpr int kDtdVersionNotSupported = 505;
constexpr int kProcessingError = 506;
constexpr int kProtocolVersionNotSupported = 513;
}  // namespace status

// The alert codes of SyncML Data Synchronization.
namespace alert {
constexpr int kTwoWay = 200;
constexpr int kSlowSync = 201;
constexpr int kOneWayFromClient = 202;
constexpr int kRefreshFromClient = 203;
constexpr int kOneWayFromServer = 204;
constexpr int kRefreshFromServer = 205;
constexpr int kNextMessage = 222;
constexpr int kNoEndOfData = 223;
constexpr int kSuspend = 224;
constexpr int kResume = 225;
}  // namespace alert

struct SmlMeta {
    std::string type, format, size, maxMsgSize, maxObjSize, nextNonce, last, next, mark, version;
};

struct SmlItem {
    std::string targetUri, sourceUri, targetParent, sourceParent;
    SmlMeta meta;
    std::string data;            // character data of <Data>
    const SmlElement* dataTree;  // the <Data> element itself (DevInf inside), or nullptr
    bool moreData = false;
};

struct SmlCred {
    std::string type, format, data;
};

struct SmlCommand {
    std::string name;  // Add, Alert, Copy, Delete, Get, Map, Put, Replace, Results, Status, Sync...
    std::string cmdId;
    bool noResp = false;
    SmlMeta meta;
    std::vector<SmlItem> items;
    std::string targetUri, sourceUri;  // of Sync and Map
    std::string data;                  // Alert code, Status code
    // Status and Results
    std::string msgRef, cmdRef, cmd;
    std::vector<std::string> targetRefs, sourceRefs;
    SmlMeta chal;
    // Map
    std::vector<std::pair<std::string, std::string>>
        mapItems;  // (target: server id, source: client id)
    // Sync, Atomic, Sequence
    std::vector<SmlCommand> nested;
    std::string numberOfChanges;
    bool archive = false, softDelete = false;
};

struct SmlHeader {
    std::string verDTD, verProto, sessionId, msgId, targetUri, sourceUri, sourceName, respUri;
    bool noResp = false;
    bool hasCred = false;
    SmlCred cred;
    SmlMeta meta;
};

struct SmlMessage {
    SmlHeader header;
    std::vector<SmlCommand> commands;
    bool final = false;
};

// The outcome of reading the header: 0 when the message can be served, else the status the
// header gets (505 for a DTD version the server does not speak, 513 for a protocol version, 400
// for a malformed header).
struct ParseResult {
    bool ok = false;
    int headerStatus = status::kBadRequest;
    std::string error;
};

ParseResult ParseMessage(const SmlElement& root, SmlMessage* message);

// Parses a decimal identifier of at most nine digits; false for anything else.
bool ParseId(const std::string& text, int64_t* value);

// --- Builders of the server's elements ---

// <SyncHdr> of an answer: the client's SessionID, our MsgID, Target = the client's source,
// Source = the server URI, an optional RespURI and our maximum message and object sizes.
SmlElement MakeHeader(const SmlHeader& request, int64_t msgId, const std::string& serverUri,
                      const std::string& respUri, int64_t maxMsgSize, int64_t maxObjSize);
SmlElement MakeStatus(int64_t cmdId, const std::string& msgRef, const std::string& cmdRef,
                      const std::string& cmd, const std::string& targetRef,
                      const std::string& sourceRef, int code);
SmlElement MakeMeta();
// An element with <CmdID>.
SmlElement MakeCommand(const std::string& name, int64_t cmdId);

}  // namespace halyard::syncml
