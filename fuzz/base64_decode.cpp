// Fuzzes the base64 decoder: any text decodes or fails with no bytes; what decodes encodes to a
// text that decodes to the same bytes; and the input bytes themselves survive encode and decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QuietLog.h"
#include "toolbox/Base64Coding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogForFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard;
    CBase64Coding coder;
    // Two readings of the input: one unit per byte (the ASCII alphabet, blanks, "="), and
    // UTF-16LE units (characters beyond 8 bits).
    Text narrow(data, data + size);
    Text wide;
    for (size_t i = 0; i + 1 < size; i += 2) {
        wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    }
    for (const Text* text : {&narrow, &wide}) {
        Blob bytes = {0xAA};
        if (!coder.Decode(*text, bytes)) {
            if (!bytes.empty()) {
                std::abort();
            }
            continue;
        }
        if (bytes.size() > text->size() / 4 * 3 + 2) {
            std::abort();
        }
        Text encoded;
        Blob again;
        if (!coder.Encode(bytes, encoded) || !coder.Decode(encoded, again) || again != bytes) {
            std::abort();
        }
    }
    const Blob raw(data, data + size);
    Text encoded;
    Blob back;
    if (!coder.Encode(raw, encoded) || !coder.Decode(encoded, back) || back != raw) {
        std::abort();
    }
    return 0;
}
