// Fuzzes the merge: an original of any bytes. An item read from an original that holds one item
// merges back onto it without a change; a changed summary or name merges to a text that reads
// back with the new value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuietLog.h"
#include "formats/ItemFormat.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XNote.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogForFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard;
    FormatLimits limits;
    limits.maxLinesPerObject = 2000;
    std::string_view original(reinterpret_cast<const char*>(data), size);
    ItemFormat format = DetectFormat(original);
    if (format == ItemFormat::PlainText) {
        return 0;
    }
    ReadResult r = ReadItems(original, format, limits);
    if (r.items.size() != 1) {
        return 0;
    }
    CXObject& item = *r.items[0];
    std::string merged;
    try {
        merged = MergeItem(original, item, limits);
    } catch (const FormatError&) {
        return 0;  // an object the reader took but the merge cannot find (a lone instance)
    }
    if (merged != original) {
        std::abort();
    }
    int32_t id = item.GetType() == XCARD   ? CXCard::PARAM_NAME_FORMATTED
                 : item.GetType() == XNOTE ? CXNote::PARAM_NOTE
                                           : CXCalendar::PARAM_SUMMARY;
    const Text changed = u"Fuzz, changed; value\\ \u00e9";
    item.SetValue(id, changed);
    ReadResult again = ReadItems(MergeItem(original, item, limits), format);
    Text value;
    if (again.items.empty() || !again.items[0]->GetValue(id, value) || value != changed) {
        std::abort();
    }
    return 0;
}
