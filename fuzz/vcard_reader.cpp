// Fuzzes the vCard reader: any bytes are read or refused within the limits, and every item read
// writes in each vCard version to a text that reads back to one item, which writes to the same
// text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuietLog.h"
#include "formats/ItemFormat.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogForFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard;
    FormatLimits limits;
    limits.maxLinesPerObject = 2000;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ReadResult r = ReadItems(text, ItemFormat::VCard30, limits);
    for (const auto& item : r.items) {
        for (ItemFormat f : {ItemFormat::VCard21, ItemFormat::VCard30, ItemFormat::VCard40}) {
            std::string written = WriteItem(*item, f);
            ReadResult again = ReadItems(written, f);
            if (again.items.size() != 1 || WriteItem(*again.items[0], f) != written) {
                std::abort();
            }
        }
    }
    return 0;
}
