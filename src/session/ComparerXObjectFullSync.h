// CComparerXObjectFullSync: decides whether two items hold the same content, parameter by
// parameter, within what both sides can store (the capabilities of the session context). It is
// the data compare of a slow sync and the check, after a LUID match, whether both sides changed an
// item in the same way. Its rules absorb what real devices and PIMs do to data: cut values,
// differently written phone numbers and URLs, names split differently, coordinates of limited
// precision, completion times without a time of day, reminders dropped once past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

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

    // CompareObjects (first, second); while identity keys are in use, for two items whose keys
    // differ, the order that CompareObjects gives two items that differ.
    int Compare(CXObject* first, CXObject* second) override;

    // For a sort of many items of `type` (none of them changes meanwhile): Compare answers a
    // pair of items whose identity keys are both defined and differ without comparing them, as
    // CompareObjects would (such items never hold the same content), each key made once per
    // item. Only while no debug line can be written anywhere, since the skipped comparisons
    // would have written theirs; without a key plan nothing changes. DropIdentityKeys ends it.
    void UseIdentityKeys(int32_t type);
    void DropIdentityKeys();

    // 0 when the two items hold the same content. Otherwise the order of the two objects'
    // addresses (negative when `pim` lies below `device`), which keeps sorting well defined and
    // is 0 only for the very same object. Log lines call the first item's values "Pim" and the
    // second's "Device". When either side's capability record for the type is missing or lists
    // no parameter (and without a context), every parameter that either item holds is compared,
    // value for value and uncut, under the same rules per id and with the same exemptions.
    // REQUIRES: both items present.
    int CompareObjects(const CXObject* pim, const CXObject* device) const;

    // What GetIdentityKey reads for one type, taken from the capabilities once: the contact
    // name checks that apply and, per compared parameter with a plain value comparison, the
    // number of values and the length they are cut to.
    struct IdentityKeyPlan {
        struct Part {
            int32_t id = 0;
            int32_t count = 0;
            std::ptrdiff_t maxLength = 0;
        };
        bool compareNames = false;
        bool compareYomi = false;
        std::vector<Part> parts;
    };

    // False when the type has no key: a capability record is missing or lists nothing, or no
    // check of CompareObjects reduces to a comparison of values.
    bool GetIdentityKeyPlan(int32_t type, IdentityKeyPlan& plan) const;

    // A text that CompareObjects requires to be equal for `item` to count as the same as another
    // item of the plan's type whose key is defined: the contact names as the name check compares
    // them, and every planned parameter's values cut, filtered and folded to lower case as the
    // value comparison sees them (a missing value and one that counts as missing give the same
    // part). False, with `key` empty, when a value of the item could equal both a missing value
    // and a present one (such an item must be compared with every candidate).
    static bool GetIdentityKey(const IdentityKeyPlan& plan, const CXObject& item, Text& key);

    // The same with the plan of `type`; false when the type or the item has no key.
    bool GetIdentityKey(int32_t type, const CXObject& item, Text& key) const;

    // Normalises one value in place: phone numbers keep only "+0123456789*" (a "+" only in first
    // position); a Url beginning with "http" (any case) and containing "//" loses everything up
    // to and including the first "//". Other ids are left unchanged.
    static void FilterParameterValue(int32_t id, Text& value);

private:
    // The item's key, made on first use; null when it has none.
    const Text* KeyOf(const CXObject* item);

    CSyncSessionContext* m_context;
    bool m_useKeys = false;
    int32_t m_keyType = 0;
    IdentityKeyPlan m_keyPlan;
    std::unordered_map<const CXObject*, std::optional<Text>> m_keys;
};

}  // namespace halyard
