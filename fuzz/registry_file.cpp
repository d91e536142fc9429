// Fuzzes the registry stand-in's file reader: any content loads (bad lines are skipped), and what
// it loaded writes out in a form that reads back to the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard;
    std::string content(reinterpret_cast<const char*>(data), size);
    RegistryStore store = RegistryStore::Parse(content, "fuzz.reg");
    std::string written = store.Serialize();
    RegistryStore again = RegistryStore::Parse(written, "fuzz-written.reg");
    if (again.Serialize() != written) {
        std::abort();
    }
    for (const std::string& path : store.KeyPaths()) {
        if (!again.KeyExists(path) ||
            store.FindKey(path)->values.size() != again.FindKey(path)->values.size()) {
            std::abort();
        }
    }
    return 0;
}
