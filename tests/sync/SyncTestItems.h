// Small builders for the synchronisation tests: items with values, capability records and a
// session context that holds both sides' records for a type.
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "session/SyncSessionContext.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard::testing {

struct Param {
    int32_t id;
    std::vector<Text> values;
};

inline std::unique_ptr<CXObject> MakeItem(int32_t type, int32_t origin,
                                          const std::vector<Param>& params) {
    std::unique_ptr<CXObject> item = CreateXObject(type);
    item->SetOrigin(origin);
    for (const Param& p : params) {
        for (const Text& v : p.values) {
            item->AddValue(p.id, v);
        }
    }
    return item;
}

// One parameter of a capability record: value count, length, access code.
struct CapEntry {
    int32_t id;
    int32_t count;
    int32_t length;
    int32_t access = CXObjectCapabilities::ACCESS_READ_WRITE;
};

inline std::unique_ptr<CXObjectCapabilities> MakeCaps(const std::vector<CapEntry>& entries) {
    auto caps = std::make_unique<CXObjectCapabilities>();
    for (const CapEntry& e : entries) {
        caps->SetMaxValueCount(e.id, e.count);
        caps->SetMaxLength(e.id, e.length);
        caps->SetAccess(e.id, e.access);
    }
    return caps;
}

// A context whose PIM and device both hold `pim` / `device` for `type`.
inline std::unique_ptr<CSyncSessionContext> MakeContext(int32_t type,
                                                        const std::vector<CapEntry>& pim,
                                                        const std::vector<CapEntry>& device) {
    auto context = std::make_unique<CSyncSessionContext>(1);
    context->SetPimCapabilities(type, MakeCaps(pim));
    context->SetDeviceCapabilities(type, MakeCaps(device));
    return context;
}

inline std::unique_ptr<CSyncSessionContext> MakeContext(int32_t type,
                                                        const std::vector<CapEntry>& both) {
    return MakeContext(type, both, both);
}

inline std::vector<Text> Values(const CXObject& item, int32_t id) {
    std::vector<Text> values;
    item.GetValues(id, values);
    return values;
}

}  // namespace halyard::testing
