// VdirItemStore: the PIM's items as vdir collections: one folder per collection, one file per
// item (".vcf" vCards for contacts, ".ics" iCalendar objects for events, tasks and notes), as
// khard, khal and vdirsyncer keep them. An item's LUID is its file name.
//
// Change detection. What each device last saw is kept in the connector's SQLite file
// (VdirState): per file its type, an etag (size, modification time, inode) and a hash of its
// content. A listing stats every file of the collection and reads only those whose etag differs
// from the device's row (or whose row is too recent for the etag to be trusted, see below) or
// that the device never saw; a file whose content hash equals the row's is unchanged. So a fast
// sync with nothing changed reads no item file.
//
// Writes. Nothing is written before Commit: a session's adds, updates and removals are staged,
// and Commit writes each file to a hidden temporary file in the same folder, syncs it, and
// renames it over the original (new files are linked in under their final name, never replacing
// one). An update is merged onto the file as it is (MergeItem), so properties the engine does
// not map (X- properties, photos, ...) survive; a file that changed since it was read is merged
// again onto its new content and counts as changed for the device's next session. A removal
// deletes the file only when it is still the version the session listed; a file changed since
// is kept and reported as changed in the next session. New files are named after the item's UID
// (characters outside [A-Za-z0-9@._+-] become "_"), or a new UUID when it has none or the name
// is taken.
//
// Never touched: hidden files, files with other extensions, the collection's metadata files
// ("displayname", "color"), sub-folders, symbolic links whose target leaves the collection
// (skipped with one line), and files that do not parse (skipped with one line naming the file
// and the reason; a file the device saw before and that no longer parses keeps its row).
//
// Etags and time. A modification within the file system's timestamp resolution of the moment an
// etag was taken may leave the etag as it was; such a row is not trusted (the file is read and
// hashed next time). Commit waits out that resolution once after writing and confirms the
// content of such files, so the rows it stores are trusted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connect/ItemStore.h"
#include "vdir/VdirConfig.h"
#include "vdir/VdirState.h"

namespace halyard::vdir {

class VdirItemStore final : public connect::ItemStore {
public:
    // One line for the user (a skipped file, a kept file).
    using Notice = std::function<void(const std::string&)>;

    // The store of `config`; null with `error` when its state file cannot be opened. The
    // collection folders are checked per session (CheckType).
    static std::unique_ptr<VdirItemStore> Open(const VdirConfig& config, Notice notice,
                                               std::string& error);
    ~VdirItemStore() override;

    // What the last (or current) session did with the files.
    struct Counts {
        size_t listed = 0;   // item files listed
        size_t read = 0;     // item files read
        size_t written = 0;  // files written (new or replaced)
        size_t removed = 0;  // files deleted
        size_t kept = 0;     // removals refused because the file had changed
        size_t skipped = 0;  // files that do not parse or links that leave the collection
    };
    const Counts& GetCounts() const { return m_counts; }

    // ItemStore.
    Text GetName() const override;
    std::vector<int32_t> GetTypes() const override;
    std::unique_ptr<CXObjectCapabilities> GetCapabilities(int32_t objectType) const override;
    bool BeginSession(const Text& deviceId) override;
    bool CheckType(const Text& deviceId, int32_t objectType) override;
    bool ListItems(const Text& deviceId, const std::vector<int32_t>& objectTypes,
                   std::vector<connect::ItemEntry>& items) override;
    std::unique_ptr<CXObject> ReadItem(const Text& deviceId, int32_t objectType, const Text& luid,
                                       connect::ItemVersion version,
                                       connect::ItemState* state = nullptr) override;
    bool ApplyAdd(const Text& deviceId, const Text& engineLuid, const CXObject& item, Text& luid,
                  bool& provisional) override;
    connect::ApplyResult ApplyUpdate(const Text& deviceId, const Text& luid,
                                     const CXObject& item) override;
    connect::ApplyResult ApplyRemove(const Text& deviceId, int32_t objectType,
                                     const Text& luid) override;
    bool ApplyRemoveAll(const Text& deviceId, int32_t objectType) override;
    Text GetAnchor(const Text& deviceId, int32_t database) const override;
    void SetAnchor(const Text& deviceId, int32_t database, const Text& anchor) override;
    bool Commit(const Text& deviceId, const std::vector<int32_t>& types) override;
    void Discard(const Text& deviceId) override;
    std::string LastError() const override { return m_error; }

    // A file of a collection as a listing found it.
    struct File;
    // A change the session will write at Commit.
    struct Pending;

private:
    VdirItemStore(VdirConfig config, std::unique_ptr<VdirState> state, Notice notice);

    const std::string* Folder(int32_t objectType) const;
    // The files of the folder, listed once per session.
    std::map<std::string, File>& Scan(const std::string& folder);
    // Reads and parses the file if that has not been done in this session.
    void Load(const std::string& folder, File& file);
    // What the device saw of the file; a file it never saw but another device did (the engine
    // knows it already and brings it to this device itself) has the latest row of another
    // device. Null when no device saw it.
    const SeenFile* Row(const std::string& folder, const std::string& name) const;
    // The file's type as the device's trusted row or its content says; 0 when it holds no item
    // of the folder's types (or does not parse and the device never saw it).
    int32_t TypeOf(const std::string& folder, const std::string& name, File& file);
    // The file's state for the device as an item of `type`; none when it is no such item.
    std::optional<connect::ItemState> StateOf(const std::string& folder, const std::string& name,
                                              File& file, int32_t type);
    // The row to keep for the file after this session, from what the session found.
    std::optional<SeenFile> RowAfterSession(const std::string& folder, const std::string& name,
                                            File& file, int32_t type);
    // A free file name in the folder for an item with `uid` (`fromUid`: made from it, else
    // from a new UUID).
    std::string NewName(const std::string& folder, const std::string& uid, int32_t type,
                        bool& fromUid);
    bool ValidName(const std::string& name, int32_t type) const;
    void Reset();

    VdirConfig m_config;
    std::unique_ptr<VdirState> m_state;
    Notice m_notice;
    std::string m_error;
    Counts m_counts;

    bool m_open = false;
    std::string m_device;
    SeenFiles m_seen;
    SeenFiles m_others;
    std::map<int32_t, std::string> m_anchors;
    std::map<std::string, std::map<std::string, File>> m_scans;
    // Folder -> file name -> change.
    std::map<std::string, std::map<std::string, Pending>> m_pending;
    std::set<int32_t> m_listedTypes;
    int64_t m_scanNs = 0;
};

}  // namespace halyard::vdir
