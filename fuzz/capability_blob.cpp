// Fuzzes the capability blob reader: any bytes are read or refused, and whatever is read writes
// back to a blob that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard;
    std::unique_ptr<CXObjectCapabilities> caps;
    if (!UndoSerialize(caps, data, size)) {
        if (caps) {
            std::abort();
        }
        return 0;
    }
    Blob blob;
    std::unique_ptr<CXObjectCapabilities> again;
    if (!DoSerialize(*caps, blob) || !UndoSerialize(again, blob) ||
        again->GetMaxValueCounts() != caps->GetMaxValueCounts() ||
        again->GetMaxLengths() != caps->GetMaxLengths() ||
        again->GetAccessCodes() != caps->GetAccessCodes()) {
        std::abort();
    }
    return 0;
}
