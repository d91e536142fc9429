// The filter interface and the filter list.
//
// A filter changes the item containers of one behaviour's transaction manager before or after the
// synchronisation run: it drops items from an input or an output, turns outputs of one kind into
// another, or adds deletions towards the device. Items that a filter takes out of a container
// are never deleted: the transaction manager owns them until the session ends.
//
// Every filter holds its own database handle, so the mapping database lives at least as long as
// any filter. Filters hold no state between runs.
//
// REQUIRES: used on the engine's main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/SyncDatabaseMgr.h"
#include "platform/Text.h"

namespace halyard {

class CSyncSessionContext;
class CTransactionManager;
class CXObject;

class CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CFilterSetting";

    CFilterSetting();
    virtual ~CFilterSetting();
    CFilterSetting(const CFilterSetting&) = delete;
    CFilterSetting& operator=(const CFilterSetting&) = delete;

    // The runtime class name, as the filter list logs it. A filter that does not override it
    // answers "CFilterSetting".
    virtual const char* GetRuntimeClassName() const { return RUNTIME_CLASS_NAME; }

    // Filters the containers of `transMgr`, the transaction manager of the behaviour being
    // filtered. The context gives the device id, the PIM's name, the session id and the device
    // settings. Returns false on failure.
    virtual bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) = 0;

    // Appends (the list is not emptied) the LUID of every device row of `did` and `objectType`
    // whose status is none of 800, 805, 500 and 420: the items that the mapping database believes
    // to be on the device. A database failure logs "Failed to retrieve all items from the device
    // (from the database)" and leaves the list with what was gathered.
    void GetAllLUIDsInDevice(const Text& did, int32_t objectType, std::vector<Text>& luids);

    // Turns `item` into a deletion sent to the device: it gets the GUID and the PIM LUID mapped to
    // its device LUID (empty when unmapped or on a database failure) and status 805 (which makes
    // the send phase mark both mapping rows 805), then becomes a Removed entry of RemovesToDevice,
    // owned by the transaction manager. A device LUID is removed at most once per session: when
    // RemovesToDevice already holds a removal of that LUID, the item is dropped with a debug line
    // and false is returned. REQUIRES: item present and not yet held by `transMgr`.
    bool UserDeleteObject(std::unique_ptr<CXObject> item, CSyncSessionContext& context,
                          CTransactionManager& transMgr);
    // True when RemovesToDevice already holds a removal of the device LUID `luid`.
    static bool IsRemovedFromDevice(CTransactionManager& transMgr, const Text& luid);

protected:
    // The device's item `luid` of `objectType`, fetched with Get through the device's sink point
    // of the session registry. Null when there is no sink point, the call fails or its status is
    // not 200. A fetched item without a device LUID gets `luid`.
    std::unique_ptr<CXObject> GetItemFromDevice(CSyncSessionContext& context, const Text& luid,
                                                int32_t objectType);
    // Removes the first text equal to `luid` (exact comparison) from `luids`, if there is one.
    static void RemoveFirstLuid(std::vector<Text>& luids, const Text& luid);

    CSyncDatabaseMgr m_db;
};

// An owned, ordered list of filters; itself a filter.
class CFilterSettingsComposite : public CFilterSetting {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CFilterSettingsComposite";

    CFilterSettingsComposite();
    // Deletes every filter still in the list.
    ~CFilterSettingsComposite() override;

    const char* GetRuntimeClassName() const override { return RUNTIME_CLASS_NAME; }

    // Logs "AddFilter %s" (the filter's runtime class name) under "engine.FilterSettingComposite",
    // takes ownership and returns the filter's index in the list. REQUIRES: filter present.
    int32_t AddFilter(std::unique_ptr<CFilterSetting> filter);
    // Runs every filter in the order added, each announced by "ApplyFilter %s". A filter that
    // returns false logs "ApplyFilter failed!!" at error level and does not stop the list.
    // True when every filter returned true (also for an empty list).
    bool ApplyFilter(CTransactionManager& transMgr, CSyncSessionContext& context) override;

    int32_t GetCount() const { return static_cast<int32_t>(m_filters.size()); }
    // REQUIRES: 0 <= index < GetCount().
    CFilterSetting* GetAt(int32_t index) const { return m_filters[index].get(); }

private:
    std::vector<std::unique_ptr<CFilterSetting>> m_filters;
};

}  // namespace halyard
