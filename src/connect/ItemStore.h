// ItemStore: the items of one side of a synchronisation (a phone, a PIM), as the two roles of
// this library (DeviceRole, PimRole) read and change them during an engine session.
//
// A store keeps items of some object types (XCARD, XTODO, XEVENT, XNOTE, XMAIL), each under the
// store's own LUID, unique per type. It can serve several devices: what a device last saw (which
// items changed since its last good session, its anchors) is kept per device id. A session with
// one device runs as
//
//   BeginSession(did)
//   ListItems / ReadItem / Apply... / SetAnchor     (any number, in any order)
//   Commit(did, types)   after a good session, or   Discard(did)   after a failed one
//
// and nothing a session applied or set is kept unless Commit succeeds: a store that fails in
// the middle of a session, or a session that fails, leaves the store as it was before
// BeginSession.
//
// Items pass through as the engine's item model (CXObject): the parameters and the
// modification time. The LUIDs, the UID and the origin of an item are the role's business; a
// store ignores them on the items it is given (the LUID is an argument of its own) and need not
// set them on the items it hands out.
//
// REQUIRES: used from one thread; at most one session open at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard::connect {

// Where an item stands relative to the last good session with one device.
enum class ItemState {
    UNCHANGED,  // as the device last saw it
    ADDED,      // new since then (or never seen by the device)
    UPDATED,    // changed since then
    DELETED,    // deleted since then; still listed (and readable) until the next Commit
};

// One item, as ListItems reports it.
struct ItemEntry {
    int32_t objectType = 0;
    Text luid;
    ItemState state = ItemState::UNCHANGED;
    // The last modification, UTC "YYYYMMDDThhmmssZ"; empty when the store does not know it.
    Text modified;
};

// Which content ReadItem hands out.
enum class ItemVersion {
    CURRENT,      // the item as it is now
    LAST_SYNCED,  // as of the last good session with the device; CURRENT where the store keeps
                  // no such copy
};

// How an applied update or removal met the store.
enum class ApplyResult {
    FAILED,   // the store could not apply it; the session fails (nothing of it is committed)
    APPLIED,  // applied to the item of that LUID
    UNKNOWN,  // the store holds no item of that LUID: an update is kept as a new item under
              // that LUID, a removal changes nothing
};

class ItemStore {
public:
    virtual ~ItemStore() = default;

    // The store's name: the device's display name, or the name a PIM answers to GetDeviceName
    // (which keys the PIM's mapping rows in the engine).
    virtual Text GetName() const = 0;
    // The name answered to GetDeviceName in a session with the device `deviceId`. A PIM's name
    // keys its mapping rows in the engine, which keeps one mapping per item and name: a PIM
    // store that serves several devices answers each device a name of its own, or the devices'
    // mappings of an item would replace each other. GetName by default.
    virtual Text GetNameFor(const Text& deviceId) const {
        (void)deviceId;
        return GetName();
    }

    // The object types the store keeps, in the order it lists them.
    virtual std::vector<int32_t> GetTypes() const = 0;
    bool KeepsType(int32_t objectType) const;
    // What the store keeps of the type; null for a type it does not keep.
    virtual std::unique_ptr<CXObjectCapabilities> GetCapabilities(int32_t objectType) const = 0;

    // Opens a session with the device `deviceId`. False when the store cannot serve it (the
    // reason in LastError); nothing is open then.
    virtual bool BeginSession(const Text& deviceId) = 0;

    // Whether the store can synchronise the type with the device now (its storage is there and
    // can be written): the PIM role asks it at the engine's SyncReq, before any change, and
    // fails the session with LastError when it cannot. True by default.
    virtual bool CheckType(const Text& deviceId, int32_t objectType);

    // Every item of the types with its state relative to the last good session with the
    // device, appended in the store's order (the types mixed as the store keeps them); items
    // deleted since then are listed as DELETED. False on failure.
    virtual bool ListItems(const Text& deviceId, const std::vector<int32_t>& objectTypes,
                           std::vector<ItemEntry>& items) = 0;
    // The changes of the types since the last good session with the device: the entries of
    // ListItems that are not UNCHANGED.
    bool GetChanges(const Text& deviceId, const std::vector<int32_t>& objectTypes,
                    std::vector<ItemEntry>& changes);

    // One item (an item deleted since the last good session is still readable, with its last
    // content). Null when the store holds no item of that LUID. `state`, when given, receives
    // its state as ListItems reports it.
    virtual std::unique_ptr<CXObject> ReadItem(const Text& deviceId, int32_t objectType,
                                               const Text& luid, ItemVersion version,
                                               ItemState* state = nullptr) = 0;

    // Applies the engine's add of `item` (its type is item.GetType()); `engineLuid` is the LUID
    // the engine gave it for this side (a device's provisional LUID in the engine, the one that
    // MapLUID names as the old LUID), empty when the engine gave none. On success `luid` is the
    // LUID the store gave it. `provisional` set means the LUID is the store's temporary one: the
    // item's final LUID is not known yet (a phone names it in a later message) and the store's
    // owner maps it later (DeviceRole::MapLUID); otherwise the LUID is final and the role maps
    // the engine's LUID to it at the end of the session. False on failure.
    virtual bool ApplyAdd(const Text& deviceId, const Text& engineLuid, const CXObject& item,
                          Text& luid, bool& provisional) = 0;
    // Applies the engine's update of the item `luid` with the content of `item`.
    virtual ApplyResult ApplyUpdate(const Text& deviceId, const Text& luid,
                                    const CXObject& item) = 0;
    // Applies the engine's removal of the item `luid` of the type.
    virtual ApplyResult ApplyRemove(const Text& deviceId, int32_t objectType, const Text& luid) = 0;
    // Applies the removal of every item of the type. False on failure.
    virtual bool ApplyRemoveAll(const Text& deviceId, int32_t objectType) = 0;

    // The anchor stored for the device and SyncML database (101 contacts, 102 calendar, 103
    // notes, 104 mail) at its last good session; empty when there is none.
    virtual Text GetAnchor(const Text& deviceId, int32_t database) const = 0;
    // The anchor this session offers as the next one: the last anchor as a decimal number plus
    // one ("1" when there is none or it is not a number). A store may count otherwise.
    virtual Text NextAnchor(const Text& deviceId, int32_t database) const;
    // Sets the anchor to store for the database; it takes effect with Commit.
    virtual void SetAnchor(const Text& deviceId, int32_t database, const Text& anchor) = 0;

    // Ends the session well: everything applied is kept, the items of `types` (the object types
    // the session synchronised) count as seen by the device (deleted ones are gone), the anchors
    // set are stored. The items of other types keep their states. False (the reason in
    // LastError) when the store could not keep it: then nothing of the session is kept.
    virtual bool Commit(const Text& deviceId, const std::vector<int32_t>& types) = 0;
    // Ends the session after a failure: nothing applied or set since BeginSession is kept.
    virtual void Discard(const Text& deviceId) = 0;

    // Whether an engine's Add, Update or Remove that the store could not apply fails the whole
    // session (true by default). A store that answers false refuses that one item: the engine
    // gets status 500 for it, the failure is reported, and the session goes on.
    virtual bool FailsSessionOnItemFailure() const { return true; }

    // The reason of the last failure, for the user; empty when there is none.
    virtual std::string LastError() const = 0;
};

}  // namespace halyard::connect
