// Fuzzes the iCalendar and vCalendar reader: any bytes are read or refused within the limits, and
// every item read writes in each calendar format that holds it to a text that reads back to one
// item.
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
    ReadResult r = ReadItems(text, ItemFormat::ICalendar20, limits);
    for (const auto& item : r.items) {
        for (ItemFormat f : {ItemFormat::ICalendar20, ItemFormat::VCalendar10}) {
            if (!CanHold(f, item->GetType())) {
                continue;
            }
            ReadResult again = ReadItems(WriteItem(*item, f), f);
            if (again.items.size() != 1 || again.items[0]->GetType() != item->GetType()) {
                std::abort();
            }
        }
    }
    return 0;
}
