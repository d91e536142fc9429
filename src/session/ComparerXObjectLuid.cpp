/*
 * Compares the device LUID texts of two items and returns only the sign, with the GUIDs consulted
 * just to report a suspicious match.
 */
#include "session/ComparerXObjectLuid.h"

#include "infra/Logger.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "engine.CComparerXObjectLuid";
}

CComparerXObjectLuid::CComparerXObjectLuid(CSyncSessionContext* context) : m_context(context) {
    log::Debug(kCategory, "Create");
}

CComparerXObjectLuid::~CComparerXObjectLuid() = default;

int CComparerXObjectLuid::Compare(CXObject* first, CXObject* second) {
    const int result = first->GetDeviceLuid().compare(second->GetDeviceLuid());
    // GUIDs never affect the order; two items with empty LUIDs also count as equal and reach this
    // check.
    if (result == 0 && first->GetGuid() != second->GetGuid()) {
        log::Error(kCategory, "%s%s%s%s",
                   " EQUAL LUIDs but Different GUIDs in xObjects!!! guids:  ", first->GetGuid(),
                   " <-> ", second->GetGuid());
    }
    // Only the sign is passed on, so 7 becomes 1.
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

}  // namespace halyard
