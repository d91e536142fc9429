// JsonItemStore: an ItemStore in one JSON file, the store of the simulated device and PIM
// (halyard-sim; docs/simulator.md describes the file). The file names its side ("device" or
// "pim"), its name, for a device its DID, credentials, SyncML databases and anchors, the
// capabilities per object type and the items, each with its LUID, its change state ("new",
// "changed", "deleted", "synced"), its modification time, its parameters and, where they
// differ, its parameters as of the last synchronisation.
//
// The change state of an item is relative to the last good session of the store. A PIM store
// also keeps, per device it served ("peers"), the modification time of each item as that device
// last saw it, so that an item changed and synchronised with one device still counts as changed
// for another device that has not seen it yet; and it keeps the first device it served
// ("homeDevice"), to which it answers its own name (every other device gets a name of its own,
// see GetNameFor). A device store serves only its own DID.
//
// A session works on the loaded content in memory; Commit writes the file (through a temporary
// file and a rename), Discard goes back to the content of BeginSession. A file that cannot be
// read is refused with its name and the place of the fault, and is never written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connect/ItemStore.h"

namespace halyard::connect {

class JsonItemStore final : public ItemStore {
public:
    // The store of the file; null with `error` (the file's name and the place of the fault)
    // when it cannot be read or is not a store.
    static std::unique_ptr<JsonItemStore> Load(const std::string& path, std::string& error);
    ~JsonItemStore() override;

    const std::string& GetPath() const { return m_path; }
    bool IsDevice() const;
    // A device's DID and credentials.
    Text GetDeviceId() const;
    Text GetCredentials() const;
    // A device's SyncML databases, in order (by default those of the types it has capabilities
    // for).
    std::vector<int32_t> GetDatabases() const;

    // The listing of "halyard-sim show": the side and the item count, then one line per item
    // with its type, LUID, state and label.
    std::string ShowText() const;
    size_t GetItemCount() const;

    // One change as a user of the side makes it: "add" a new item, "update" parameters (an empty
    // value removes the parameter; the item becomes "changed" unless it is new) or "delete" it;
    // the modification time becomes now. The file is not written (Save does that).
    enum class EditResult { DONE, EXISTS, MISSING };
    EditResult Edit(const std::string& verb, int32_t objectType, const std::string& luid,
                    const std::vector<std::pair<int32_t, std::string>>& params, std::string* label);
    // Writes the file; false with `error`.
    bool Save(std::string& error);

    // ItemStore.
    Text GetName() const override;
    // A PIM store answers its name to the first device it served well ("homeDevice") and
    // "<name> (<DID>)" to every other device.
    Text GetNameFor(const Text& deviceId) const override;
    std::vector<int32_t> GetTypes() const override;
    std::unique_ptr<CXObjectCapabilities> GetCapabilities(int32_t objectType) const override;
    bool BeginSession(const Text& deviceId) override;
    bool ListItems(const Text& deviceId, const std::vector<int32_t>& objectTypes,
                   std::vector<ItemEntry>& items) override;
    std::unique_ptr<CXObject> ReadItem(const Text& deviceId, int32_t objectType, const Text& luid,
                                       ItemVersion version, ItemState* state = nullptr) override;
    bool ApplyAdd(const Text& deviceId, const Text& engineLuid, const CXObject& item, Text& luid,
                  bool& provisional) override;
    ApplyResult ApplyUpdate(const Text& deviceId, const Text& luid, const CXObject& item) override;
    ApplyResult ApplyRemove(const Text& deviceId, int32_t objectType, const Text& luid) override;
    bool ApplyRemoveAll(const Text& deviceId, int32_t objectType) override;
    Text GetAnchor(const Text& deviceId, int32_t database) const override;
    void SetAnchor(const Text& deviceId, int32_t database, const Text& anchor) override;
    bool Commit(const Text& deviceId, const std::vector<int32_t>& types) override;
    void Discard(const Text& deviceId) override;
    std::string LastError() const override { return m_error; }

    struct Content;

private:
    JsonItemStore(std::string path, std::unique_ptr<Content> content);

    std::string m_path;
    // The content, with what the session changed (Discard goes back to BeginSession).
    std::unique_ptr<Content> m_content;
    std::string m_error;
};

}  // namespace halyard::connect
