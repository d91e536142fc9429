// CComparerXObjectFullSync: decides whether two items hold the same content, parameter by
// parameter, within what both sides can store (the capabilities of the session context). It is
// the data compare of a slow sync and the check, after a LUID match, whether both sides changed an
// item in the same way. Its rules absorb what real devices and PIMs do to data: cut values,
// differently written phone numbers and URLs, names split differently, coordinates of limited
// precision, completion times without a time of day, reminders dropped once past.
#pragma once

#include <cstdint>

#include "platform/Text.h"
#include "session/ObjectContainer.h"

namespace halyard {

class CSyncSessionContext;
class CXObject;

class CComparerXObjectFullSync : public CXObjectComparer {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CComparerXObjectFullSync";

    // Logs "Create" under "engine.CComparerXObjectFullSync". The context is not owned.
    explicit CComparerXObjectFullSync(CSyncSessionContext* context);
    ~CComparerXObjectFullSync() override;
    CComparerXObjectFullSync(const CComparerXObjectFullSync&) = delete;
    CComparerXObjectFullSync& operator=(const CComparerXObjectFullSync&) = delete;

    const char* GetRuntimeClassName() const { return RUNTIME_CLASS_NAME; }

    // CompareObjects (first, second).
    int Compare(CXObject* first, CXObject* second) override;

    // 0 when the two items hold the same content. Otherwise the order of the two objects'
    // addresses (negative when `pim` lies below `device`), which keeps sorting well defined and
    // is 0 only for the very same object. Log lines call the first item's values "Pim" and the
    // second's "Device". When either side's capability record for the type is missing or lists
    // no parameter (and without a context), every parameter that either item holds is compared,
    // value for value and uncut, under the same rules per id and with the same exemptions.
    // REQUIRES: both items present.
    int CompareObjects(const CXObject* pim, const CXObject* device) const;

    // A text that CompareObjects requires to be equal for an item of `type` to count as the same
    // as another: the contact names (and yomi names) as the name check compares them, for the
    // checks that the capabilities make apply. False, with `key` empty, when the type has no such
    // key (any two items may then have the same content).
    bool GetIdentityKey(int32_t type, const CXObject& item, Text& key) const;

    // Normalises one value in place: phone numbers keep only "+0123456789*" (a "+" only in first
    // position); a Url beginning with "http" (any case) and containing "//" loses everything up
    // to and including the first "//". Other ids are left unchanged.
    static void FilterParameterValue(int32_t id, Text& value);

private:
    CSyncSessionContext* m_context;
};

}  // namespace halyard
