// Fuzzes the item blob reader: any bytes are read or refused, and whatever is read writes back
// to a blob that reads to the same item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "toolbox/XObject.h"
#include "toolbox/XSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard;
    std::unique_ptr<CXObject> item;
    if (!UndoSerialize(item, data, size)) {
        if (item) {
            std::abort();
        }
        return 0;
    }
    Blob blob;
    if (!DoSerialize(*item, blob)) {
        std::abort();
    }
    std::unique_ptr<CXObject> again;
    if (!UndoSerialize(again, blob) || again->ToString() != item->ToString() ||
        !again->IsEqualTo(*item)) {
        std::abort();
    }
    Blob second;
    if (!DoSerialize(*again, second) || second != blob) {
        std::abort();
    }
    return 0;
}
