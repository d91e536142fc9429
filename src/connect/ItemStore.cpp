/*
 * Supplies the parts of a store that have a default or can be built on its virtual calls, so a
 * concrete store provides the rest.
 */
#include "connect/ItemStore.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace halyard::connect {

bool ItemStore::KeepsType(int32_t objectType) const {
    const std::vector<int32_t> types = GetTypes();
    return std::find(types.begin(), types.end(), objectType) != types.end();
}

bool ItemStore::CheckType(const Text&, int32_t) {
    return true;
}

bool ItemStore::GetChanges(const Text& deviceId, const std::vector<int32_t>& objectTypes,
                           std::vector<ItemEntry>& changes) {
    // Listed into a local first, so a failed ListItems leaves `changes` as it was.
    std::vector<ItemEntry> items;
    if (!ListItems(deviceId, objectTypes, items)) {
        return false;
    }
    for (ItemEntry& entry : items) {
        if (entry.state != ItemState::UNCHANGED) {
            changes.push_back(std::move(entry));
        }
    }
    return true;
}

Text ItemStore::NextAnchor(const Text& deviceId, int32_t database) const {
    const std::string last = ToUtf8(GetAnchor(deviceId, database));
    int64_t counter = 0;
    if (!last.empty()) {
        try {
            // A last anchor "41" gives "42"; stoll throws for text that is no number or is too
            // large, and the count restarts at "1".
            counter = std::stoll(last);
        } catch (const std::exception&) {
            counter = 0;
        }
    }
    return FromUtf8(std::to_string(counter + 1));
}

}  // namespace halyard::connect
