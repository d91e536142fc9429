// Fuzzes the SyncML message reader: any bytes, read as XML and as WBXML, are decoded and parsed
// or refused; a decoded tree always encodes again, and its XML form decodes to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "syncml/DevInf.h"
#include "syncml/SmlMessage.h"
#include "syncml/SmlTree.h"

namespace {

// Compares names, texts and children in order, so the same children in another order make a
// different tree.
bool SameTree(const halyard::syncml::SmlElement& a, const halyard::syncml::SmlElement& b) {
    if (a.name != b.name || a.text != b.text || a.children.size() != b.children.size()) {
        return false;
    }
    // Equal child counts were checked above, so b.children[i] exists for each i.
    for (size_t i = 0; i < a.children.size(); ++i) {
        if (!SameTree(a.children[i], b.children[i])) {
            return false;
        }
    }
    return true;
}

// Parsing may refuse the tree without harm, but encoding a decoded tree as XML and decoding it
// again must succeed and give an equal tree, or the run aborts.
void Exercise(const halyard::syncml::SmlElement& root) {
    using namespace halyard::syncml;
    SmlMessage message;
    const ParseResult parsed = ParseMessage(root, &message);
    if (parsed.ok) {
        for (const SmlCommand& c : message.commands) {
            for (const SmlItem& item : c.items) {
                if (item.dataTree != nullptr) {
                    if (const SmlElement* d = item.dataTree->Child("DevInf")) {
                        DevInfo info;
                        std::string error;
                        // The outcome is ignored: device information may be refused, and the call
                        // is made just to run the parser.
                        ParseDevInf(*d, &info, &error);
                    }
                }
            }
        }
    }
    std::string xml, error;
    if (!Encode(Encoding::Xml, root, "1.2", &xml, &error)) {
        std::abort();
    }
    SmlElement again;
    if (!Decode(Encoding::Xml, xml, &again, &error) || !SameTree(root, again)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halyard::syncml;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Each encoding gets the same bytes and a fresh root, so nothing from the XML attempt can leak
    // into the WBXML one.
    for (Encoding encoding : {Encoding::Xml, Encoding::Wbxml}) {
        SmlElement root;
        std::string error;
        if (Decode(encoding, bytes, &root, &error)) {
            Exercise(root);
        }
    }
    return 0;
}
