/*
 * Turns a decoded element tree into a typed message and builds the elements of the server's
 * answers. ParseMessage fills the header first, then checks versions and identifiers, and only
 * then reads the body, where container commands are read recursively. The first error stops the
 * parse and leaves its text in the result. Items keep pointers into the tree, so the tree must
 * live, unmoved, as long as the parsed message is used.
 */
#include "syncml/SmlMessage.h"

#include <cctype>

namespace halyard::syncml {

namespace {

// A missing <Meta> gives an empty SmlMeta, so callers can pass the result of a child lookup
// unchecked. Sizes stay text here; no number is parsed or checked.
SmlMeta ReadMeta(const SmlElement* meta) {
    SmlMeta m;
    if (meta == nullptr) {
        return m;
    }
    m.type = meta->TextAt("Type");
    m.format = meta->TextAt("Format");
    m.size = meta->TextAt("Size");
    m.maxMsgSize = meta->TextAt("MaxMsgSize");
    m.maxObjSize = meta->TextAt("MaxObjSize");
    m.nextNonce = meta->TextAt("NextNonce");
    m.last = meta->TextAt("Anchor/Last");
    m.next = meta->TextAt("Anchor/Next");
    m.mark = meta->TextAt("Mark");
    m.version = meta->TextAt("Version");
    return m;
}

SmlItem ReadItem(const SmlElement& e) {
    SmlItem item;
    item.targetUri = e.TextAt("Target/LocURI");
    item.sourceUri = e.TextAt("Source/LocURI");
    item.targetParent = e.TextAt("TargetParent/LocURI");
    item.sourceParent = e.TextAt("SourceParent/LocURI");
    item.meta = ReadMeta(e.Child("Meta"));
    // Points into the caller's tree and owns nothing. The element is kept beside its text because
    // structured data, such as device information, sits in its children.
    item.dataTree = e.Child("Data");
    if (item.dataTree != nullptr) {
        item.data = item.dataTree->text;
    }
    item.moreData = e.Has("MoreData");
    return item;
}

bool ReadCommand(const SmlElement& e, SmlCommand* cmd, size_t depth, std::string* error);

// Reads the commands directly under `parent`. On failure `out` keeps those read before the bad
// one, so its content counts only when this returns true.
bool ReadCommands(const SmlElement& parent, std::vector<SmlCommand>* out, size_t depth,
                  std::string* error) {
    for (const SmlElement& c : parent.children) {
        // These elements are not commands and have no CmdID of their own; without the skip,
        // <Final> would fail the whole message.
        if (c.name == "CmdID" || c.name == "NoResp" || c.name == "Cred" || c.name == "Meta" ||
            c.name == "Target" || c.name == "Source" || c.name == "NumberOfChanges" ||
            c.name == "Final") {
            continue;
        }
        SmlCommand cmd;
        if (!ReadCommand(c, &cmd, depth + 1, error)) {
            return false;
        }
        out->push_back(std::move(cmd));
    }
    return true;
}

// Reads one command of any name into the same structure, so an unknown command passes too,
// provided it has a valid CmdID. Fields that a command does not use stay empty.
bool ReadCommand(const SmlElement& e, SmlCommand* cmd, size_t depth, std::string* error) {
    cmd->name = e.name;
    cmd->cmdId = e.TextAt("CmdID");
    int64_t id = 0;
    // The number itself is thrown away: the check only guarantees the form, and the text is kept
    // so that it can be echoed unchanged.
    if (!ParseId(cmd->cmdId, &id)) {
        *error = "command " + e.name + " has no valid CmdID";
        return false;
    }
    cmd->noResp = e.Has("NoResp");
    cmd->meta = ReadMeta(e.Child("Meta"));
    cmd->targetUri = e.TextAt("Target/LocURI");
    cmd->sourceUri = e.TextAt("Source/LocURI");
    cmd->data = e.TextAt("Data");
    cmd->archive = e.Has("Archive");
    cmd->softDelete = e.Has("SftDel");
    cmd->numberOfChanges = e.TextAt("NumberOfChanges");
    // Only these two answer an earlier command, so only they carry references to it and perhaps a
    // challenge.
    if (e.name == "Status" || e.name == "Results") {
        cmd->msgRef = e.TextAt("MsgRef");
        cmd->cmdRef = e.TextAt("CmdRef");
        cmd->cmd = e.TextAt("Cmd");
        cmd->chal = ReadMeta(e.At("Chal/Meta"));
    }
    for (const SmlElement& c : e.children) {
        if (c.name == "Item") {
            cmd->items.push_back(ReadItem(c));
        } else if (c.name == "TargetRef") {
            cmd->targetRefs.push_back(c.text);
        } else if (c.name == "SourceRef") {
            cmd->sourceRefs.push_back(c.text);
        } else if (c.name == "MapItem") {
            // The order of the pair matters: server id first, client id second.
            cmd->mapItems.emplace_back(c.TextAt("Target/LocURI"), c.TextAt("Source/LocURI"));
        }
    }
    if (e.name == "Sync" || e.name == "Atomic" || e.name == "Sequence") {
        // Bounds the recursion on input from the client. Commands of the body have depth 1, so
        // four containers may nest and a fifth, at depth 5, is refused; a plain Add at depth 5
        // still passes because it is no container.
        if (depth > 4) {
            *error = "commands nest too deep";
            return false;
        }
        for (const SmlElement& c : e.children) {
            // Only these names are read as nested commands. The container's own CmdID, Meta,
            // Target and the like were handled above and would fail as commands.
            if (c.name == "Add" || c.name == "Replace" || c.name == "Delete" || c.name == "Copy" ||
                c.name == "Move" || c.name == "Atomic" || c.name == "Sequence" ||
                c.name == "Sync") {
                SmlCommand n;
                if (!ReadCommand(c, &n, depth + 1, error)) {
                    return false;
                }
                cmd->nested.push_back(std::move(n));
            }
        }
    }
    return true;
}

}  // namespace

// Nine digits stay below 1000000000, so the sum cannot overflow. Signs and spaces are refused,
// leading zeros are not: "042" gives 42. `value` is written only on success.
bool ParseId(const std::string& text, int64_t* value) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// `headerStatus` starts as 400 and changes only for an unsupported version or on success, so the
// other early returns report a bad request. `message` should be a fresh object, since commands are
// appended to it.
ParseResult ParseMessage(const SmlElement& root, SmlMessage* message) {
    ParseResult result;
    const SmlElement* hdr = root.Child("SyncHdr");
    const SmlElement* body = root.Child("SyncBody");
    if (root.name != "SyncML" || hdr == nullptr || body == nullptr) {
        result.error = "the message has no SyncHdr or no SyncBody";
        return result;
    }
    // The header is filled before any check on it, so that even a refused message leaves the
    // session and source an answer needs.
    SmlHeader& h = message->header;
    h.verDTD = hdr->TextAt("VerDTD");
    h.verProto = hdr->TextAt("VerProto");
    h.sessionId = hdr->TextAt("SessionID");
    h.msgId = hdr->TextAt("MsgID");
    h.targetUri = hdr->TextAt("Target/LocURI");
    h.sourceUri = hdr->TextAt("Source/LocURI");
    h.sourceName = hdr->TextAt("Source/LocName");
    h.respUri = hdr->TextAt("RespURI");
    h.noResp = hdr->Has("NoResp");
    if (const SmlElement* cred = hdr->Child("Cred")) {
        // Tells a login with empty data apart from no login at all.
        h.hasCred = true;
        const SmlMeta m = ReadMeta(cred->Child("Meta"));
        h.cred.type = m.type;
        h.cred.format = m.format;
        h.cred.data = cred->TextAt("Data");
    }
    h.meta = ReadMeta(hdr->Child("Meta"));
    if (h.verDTD != "1.1" && h.verDTD != "1.2") {
        result.headerStatus = status::kDtdVersionNotSupported;
        result.error = "SyncML DTD version '" + h.verDTD + "' is not supported";
        return result;
    }
    if (h.verProto != "SyncML/1.1" && h.verProto != "SyncML/1.2") {
        result.headerStatus = status::kProtocolVersionNotSupported;
        result.error = "protocol '" + h.verProto + "' is not supported";
        return result;
    }
    int64_t id = 0;
    // Unlike the MsgID, the SessionID may be any text of 1 to 64 bytes; it is not parsed as a
    // number.
    if (h.sessionId.empty() || h.sessionId.size() > 64) {
        result.error = "the header's SessionID is missing or too long";
        return result;
    }
    if (!ParseId(h.msgId, &id)) {
        result.error = "the header's MsgID is not a number";
        return result;
    }
    if (h.sourceUri.empty() || h.sourceUri.size() > 256) {
        result.error = "the header's Source is missing or too long";
        return result;
    }
    // A single malformed command fails the whole message, with status 400 although the header
    // itself was fine.
    if (!ReadCommands(*body, &message->commands, 0, &result.error)) {
        return result;
    }
    message->final = body->Has("Final");
    result.ok = true;
    result.headerStatus = status::kOk;
    return result;
}

SmlElement MakeMeta() {
    return SmlElement("Meta");
}

SmlElement MakeCommand(const std::string& name, int64_t cmdId) {
    SmlElement e(name);
    e.Add("CmdID", std::to_string(cmdId));
    return e;
}

// Source and target swap roles: the client's source becomes the answer's target.
SmlElement MakeHeader(const SmlHeader& request, int64_t msgId, const std::string& serverUri,
                      const std::string& respUri, int64_t maxMsgSize, int64_t maxObjSize) {
    SmlElement hdr("SyncHdr");
    // Answers in the client's version. Anything but "1.1" gets 1.2, which also covers a client
    // whose version was refused. VerProto follows from the DTD version, so the two always agree.
    hdr.Add("VerDTD", request.verDTD == "1.1" ? "1.1" : "1.2");
    hdr.Add("VerProto", request.verDTD == "1.1" ? "SyncML/1.1" : "SyncML/1.2");
    hdr.Add("SessionID", request.sessionId);
    hdr.Add("MsgID", std::to_string(msgId));
    hdr.Add("Target").Add("LocURI", request.sourceUri);
    hdr.Add("Source").Add("LocURI", serverUri);
    hdr.AddIfSet("RespURI", respUri);
    SmlElement& meta = hdr.Add("Meta");
    meta.Add("MaxMsgSize", std::to_string(maxMsgSize));
    // MaxObjSize is sent only to clients that do not speak 1.1.
    if (request.verDTD != "1.1") {
        meta.Add("MaxObjSize", std::to_string(maxObjSize));
    }
    return hdr;
}

// `msgRef` and `cmdRef` name the client's message and command being answered, whereas `cmdId` is
// the number of this Status in the server's own message. Empty target and source references are
// left out, and the code goes into <Data> as decimal text, for example "200".
SmlElement MakeStatus(int64_t cmdId, const std::string& msgRef, const std::string& cmdRef,
                      const std::string& cmd, const std::string& targetRef,
                      const std::string& sourceRef, int code) {
    SmlElement s = MakeCommand("Status", cmdId);
    s.Add("MsgRef", msgRef);
    s.Add("CmdRef", cmdRef);
    s.Add("Cmd", cmd);
    s.AddIfSet("TargetRef", targetRef);
    s.AddIfSet("SourceRef", sourceRef);
    s.Add("Data", std::to_string(code));
    return s;
}

}  // namespace halyard::syncml
