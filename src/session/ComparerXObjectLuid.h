// CComparerXObjectLuid: orders and matches items by the device LUID they carry after the
// identifier preparation. It sorts the containers of removes and of adds and updates.
#pragma once

#include "session/ObjectContainer.h"

namespace halyard {

class CSyncSessionContext;
class CXObject;

class CComparerXObjectLuid : public CXObjectComparer {
public:
    // Logs "Create" under "engine.CComparerXObjectLuid". The context is not owned and may be null.
    explicit CComparerXObjectLuid(CSyncSessionContext* context);
    ~CComparerXObjectLuid() override;
    CComparerXObjectLuid(const CComparerXObjectLuid&) = delete;
    CComparerXObjectLuid& operator=(const CComparerXObjectLuid&) = delete;

    // Ordinal comparison (by UTF-16 code unit) of the two device LUIDs: negative, 0 or positive.
    // Equal LUIDs on items whose GUIDs differ log an error line; the result stays 0.
    // REQUIRES: both items present.
    int Compare(CXObject* first, CXObject* second) override;

private:
    CSyncSessionContext* m_context;
};

}  // namespace halyard
