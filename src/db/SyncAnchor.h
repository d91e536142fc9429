// CSyncAnchor: the sync anchors of one object type of one device in one session, and the map in
// which the mapping database reads and writes them.
#pragma once

#include <cstdint>
#include <map>

#include "platform/Text.h"

namespace halyard {

class CSyncAnchor {
public:
    CSyncAnchor() = default;

    // The device anchor stored at the end of the previous successful sync (column LastSync).
    const Text& GetLastAnchor() const { return m_lastAnchor; }
    void SetLastAnchor(const Text& anchor) { m_lastAnchor = anchor; }
    // The device's next anchor of this session (SyncReq's next anchor); stored as LastSync.
    const Text& GetNextAnchor() const { return m_nextAnchor; }
    void SetNextAnchor(const Text& anchor) { m_nextAnchor = anchor; }
    // The PC modification time stored at the end of the previous sync (column SyncDone).
    const Text& GetLastPcModificationTime() const { return m_lastPcModificationTime; }
    // The PC modification time to store at the end of this sync (column SyncDone).
    const Text& GetPcModificationTime() const { return m_pcModificationTime; }
    void SetPcModificationTime(const Text& time) { m_pcModificationTime = time; }
    // Sets the loaded and the current PC modification time to the same value.
    void SetLastPcModificationTimes(const Text& time) {
        m_lastPcModificationTime = time;
        m_pcModificationTime = time;
    }

    // True when this type needs a slow sync: no stored last anchor, or one that differs (exact
    // comparison) from the client's last anchor. Logs the reason under "engine.syncanchor".
    bool NeedsSlowSync(const Text& clientLastAnchor) const;

private:
    Text m_lastAnchor;
    Text m_nextAnchor;
    Text m_lastPcModificationTime;
    Text m_pcModificationTime;
};

// Object type -> anchor. The anchors belong to the caller (the session context); the map refers.
using CSyncAnchorMap = std::map<int32_t, CSyncAnchor*>;

}  // namespace halyard
