/*
 * Decides whether a sync can build on the previous one; the empty check comes first, because two
 * empty anchors would compare equal and hide the missing history.
 */
#include "db/SyncAnchor.h"

#include "infra/Logger.h"

namespace halyard {

bool CSyncAnchor::NeedsSlowSync(const Text& clientLastAnchor) const {
    constexpr const char* kCategory = "engine.syncanchor";
    if (m_lastAnchor.empty()) {
        log::Debug(kCategory, "Need slow sync, no last sync anchor");
        return true;
    }
    if (m_lastAnchor != clientLastAnchor) {
        log::Debug(kCategory, "Need slow sync, last anchors differs (%s != %s)", m_lastAnchor,
                   clientLastAnchor);
        return true;
    }
    return false;
}

}  // namespace halyard
