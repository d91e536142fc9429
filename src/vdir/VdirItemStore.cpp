/*
 * Serves folders of vCard and iCalendar files as sync items and remembers, per device, which
 * version of each file was last seen. BeginSession loads the remembered rows; Scan lists a folder
 * once per session and Load reads a file only when its row cannot vouch for it. ListItems compares
 * files with rows, while the Apply methods only collect changes in m_pending. Commit writes those
 * changes to disk, builds the new rows and stores them together with the anchors; Discard drops
 * everything. BeginSession has to come first, and both Commit's success and Discard end the
 * session.
 */
#include "vdir/VdirItemStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "connect/ParameterNames.h"
#include "connect/SyncDatabases.h"
#include "formats/ItemFormat.h"
#include "platform/Uuid.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XUtils.h"

namespace halyard::vdir {

using connect::ApplyResult;
using connect::ItemEntry;
using connect::ItemState;
using connect::ItemVersion;

// One item file as this session knows it. Scan fills in path and etag; Load adds the rest on
// demand and at most once, so listing a file whose row still holds needs no read.
struct VdirItemStore::File {
    std::string path;  // where the content is read and written (a link's target)
    Etag etag;
    bool loaded = false;
    // Set when the file could not be read or holds no item. ApplyUpdate then leaves the file alone
    // and ApplyRemove keeps it.
    bool broken = false;
    bool noticed = false;
    std::string text;
    std::string hash;
    int32_t type = 0;  // from the content, once loaded; 0 for none of the folder's types
    // The first item in the file whose type this folder serves; null when none fits.
    std::unique_ptr<CXObject> item;
};

// One change asked for by the engine, held in memory until Commit. There is one for each folder
// and name, so a later change to the same item folds into the earlier one or replaces it.
struct VdirItemStore::Pending {
    bool remove = false;
    // remove: the file had changed since the listing and is kept.
    bool kept = false;
    int32_t type = 0;
    // For a link this is the target, so a rewrite replaces the target and leaves the link
    // standing. A removal unlinks the name in the folder instead.
    std::string path;
    // write: a file that did not exist.
    bool isNew = false;
    std::string text;
    // write onto an existing file: the engine's item (with the file's UID), merged again onto
    // the file's content should the file have changed since it was read.
    std::unique_ptr<CXObject> item;
    // The etag that the change was based on. Commit compares it with the file on disk to see a
    // change made in between; it is unset for new files.
    std::optional<Etag> base;
};

namespace {

// 64 * 1048576 = 67108864 bytes.
constexpr size_t kMaxFileBytes = 64u << 20;

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The inode tells apart a file that another program replaced by renaming a new one over it, even
// when size and time are equal.
Etag EtagOf(const struct stat& st) {
    return {static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<int64_t>(st.st_ino)};
}

// How long after a modification its etag may still be taken again by another one: the
// timestamp resolution of the file system (whole seconds where it keeps no fractions).
int64_t WindowNs(const Etag& etag) {
    // A time of 5.000000000 s gives 2 s, a time of 5.300000000 s gives 0.1 s. A finer file system
    // can land on a whole second by chance, which costs no more than a longer wait.
    return etag.mtimeNs % 1000000000 == 0 ? 2000000000 : 100000000;
}

bool Trusted(const SeenFile& row) {
    return row.checkedNs - row.etag.mtimeNs >= WindowNs(row.etag);
}

std::string Sha256(const std::string& text) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string out = hex;
    g_free(hex);
    return out;
}

// Both extensions have four characters. Scan and ApplyAdd cut exactly four off a name, so a longer
// or shorter one added here would break them.
const char* ExtensionOf(int32_t type) {
    return type == XCARD ? ".vcf" : ".ics";
}

bool EndsWith(const std::string& text, const char* end) {
    const size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

Text UtcText(int64_t ns) {
    Text text;
    return CXUtils::DateTimeToUtcText(CDateTime::FromUtcTimeT(static_cast<time_t>(ns / 1000000000)),
                                      true, text);
}

// Reads the whole file at `path` (no link followed); its etag from the open file.
bool ReadWhole(const std::string& path, std::string& text, Etag& etag, std::string& reason) {
    // Scan has already resolved links, so a link met here took the file's place afterwards and is
    // refused.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // fstat looks at the open descriptor, so type, size and etag belong to the very file that is
    // read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        close(fd);
        return false;
    }
    if (static_cast<size_t>(st.st_size) > kMaxFileBytes) {
        reason = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
        close(fd);
        return false;
    }
    // Taken before the content: if the file is written while it is being read, the recorded etag
    // is the older one and a later comparison can notice the change.
    etag = EtagOf(st);
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            reason = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        // Checked again while reading, since the file may grow after fstat.
        if (text.size() > kMaxFileBytes) {
            reason = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// Writes `text` to a new hidden file beside `target` and syncs it; its path in `temporary`.
bool WriteTemporary(const std::string& target, const std::string& text, mode_t mode,
                    std::string& temporary, std::string& error) {
    // "/c/a.ics" gives "/c/.a.ics.XXXXXX". The leading dot makes Scan pass over a leftover, and
    // the same folder keeps link and rename within one file system. Without a slash, npos + 1
    // wraps to 0 and the whole target is the name.
    const size_t slash = target.rfind('/');
    std::string pattern = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
    // mkostemp writes the chosen name into its argument, so it needs a writable buffer ending in a
    // null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = target + ": cannot write a temporary file beside it: " + std::strerror(errno);
        return false;
    }
    temporary = name.data();
    // mkostemp creates the file with mode 0600; the mode of the file to be replaced is put on
    // before any content goes in.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // The content has to be on disk before link or rename gives it its real name; otherwise a
    // crash could leave an empty or partial file under that name.
    ok = ok && fsync(fd) == 0;
    const int saved = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        error = temporary + ": cannot be written: " + std::strerror(saved ? saved : errno);
        unlink(temporary.c_str());
        temporary.clear();
    }
    return ok;
}

// Links, renames and unlinks are changes to the folder itself, so they need an fsync of the folder
// to outlast a crash. Failures are ignored here.
void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The item with the UID of the file's object (or none when that has none).
std::unique_ptr<CXObject> WithUid(const CXObject& item, const CXObject* original) {
    // The file's own UID wins over the engine's, so merging an update does not change the identity
    // that other programs know the file's object by. If the file has none, the item's is taken off
    // so that the merge does not bring one in.
    std::unique_ptr<CXObject> copy = CreateCopy(item);
    Text uid;
    if (original != nullptr && original->GetUID(uid) && !uid.empty()) {
        copy->SetUID(uid);
    } else {
        copy->RemoveParameter(CXObject::PARAM_UID);
    }
    return copy;
}

}  // namespace

std::unique_ptr<VdirItemStore> VdirItemStore::Open(const VdirConfig& config, Notice notice,
                                                   std::string& error) {
    std::unique_ptr<VdirState> state = VdirState::Open(config.statePath, error);
    if (!state) {
        return nullptr;
    }
    return std::unique_ptr<VdirItemStore>(
        new VdirItemStore(config, std::move(state), std::move(notice)));
}

VdirItemStore::VdirItemStore(VdirConfig config, std::unique_ptr<VdirState> state, Notice notice)
    : m_config(std::move(config)), m_state(std::move(state)), m_notice(std::move(notice)) {
    // An empty callback is replaced once here, so the other methods can call m_notice without a
    // test.
    if (!m_notice) {
        m_notice = [](const std::string&) {};
    }
}

VdirItemStore::~VdirItemStore() = default;

Text VdirItemStore::GetName() const {
    return FromUtf8(m_config.name);
}

std::vector<int32_t> VdirItemStore::GetTypes() const {
    std::vector<int32_t> types;
    // The order is fixed by this list, not by the numeric keys of the map.
    for (int32_t type : {XCARD, XTODO, XEVENT, XNOTE}) {
        if (m_config.collections.count(type)) {
            types.push_back(type);
        }
    }
    return types;
}

std::unique_ptr<CXObjectCapabilities> VdirItemStore::GetCapabilities(int32_t objectType) const {
    if (!m_config.collections.count(objectType)) {
        return nullptr;
    }
    // A file keeps every parameter the formats map, in any number and length.
    auto caps = std::make_unique<CXObjectCapabilities>();
    for (int32_t id : connect::ParamIdsOf(objectType)) {
        // The UID is left out because the store settles it itself: ApplyAdd names the file after
        // it and WithUid keeps the file's own on an update.
        if (id != CXObject::PARAM_UID) {
            caps->SetMaxValueCount(id, 1000);
            caps->SetMaxLength(id, 1 << 24);
            caps->SetAccess(id, CXObjectCapabilities::ACCESS_READ_WRITE);
        }
    }
    return caps;
}

const std::string* VdirItemStore::Folder(int32_t objectType) const {
    const auto it = m_config.collections.find(objectType);
    return it == m_config.collections.end() ? nullptr : &it->second;
}

// Drops all state of the session but leaves m_counts and m_error, so both can still be read once a
// session has ended. BeginSession clears those two itself.
void VdirItemStore::Reset() {
    m_open = false;
    m_seen.clear();
    m_others.clear();
    m_anchors.clear();
    m_scans.clear();
    m_pending.clear();
    m_listedTypes.clear();
}

bool VdirItemStore::BeginSession(const Text& deviceId) {
    Reset();
    m_counts = Counts();
    m_error.clear();
    m_device = ToUtf8(deviceId);
    // A failed load resets again, so no partly filled rows stay behind and m_open remains false,
    // which makes ListItems, the Apply methods and Commit refuse.
    if (!m_state->Load(m_device, m_seen, m_anchors, m_others, m_error)) {
        Reset();
        return false;
    }
    m_open = true;
    return true;
}

bool VdirItemStore::CheckType(const Text&, int32_t objectType) {
    const std::string* folder = Folder(objectType);
    if (folder == nullptr) {
        m_error = "no collection is configured for " + connect::TypeName(objectType);
        return false;
    }
    const std::string what =
        std::string("the ") + CollectionKey(objectType) + " collection " + *folder;
    struct stat st {};
    // stat follows links, so the collection folder itself may be a symbolic link.
    if (stat(folder->c_str(), &st) != 0) {
        m_error = what + " cannot be used: " + std::strerror(errno) +
                  " (create the folder, or name another one)";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        m_error = what + " is not a folder";
        return false;
    }
    // Write and search permission are both needed, as Commit creates, links, renames and unlinks
    // names inside the folder, even when it only changes one file.
    if (access(folder->c_str(), R_OK | W_OK | X_OK) != 0) {
        m_error = what + " is not writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Lists a folder's item files without opening them. The result is kept for the session, so each
// caller sees the same set of files, and references to it stay valid because std::map does not
// move its elements; Reset ends them.
std::map<std::string, VdirItemStore::File>& VdirItemStore::Scan(const std::string& folder) {
    auto found = m_scans.find(folder);
    if (found != m_scans.end()) {
        return found->second;
    }
    std::map<std::string, File>& files = m_scans[folder];
    // Types may share a folder: events and tasks in one folder both add ".ics". The comparison is
    // of strings, which relies on the paths having been normalised alike.
    std::set<std::string> extensions;
    for (const auto& [type, path] : m_config.collections) {
        if (path == folder) {
            extensions.insert(ExtensionOf(type));
        }
    }
    // The moment before any etag is taken: a row is trusted only when its file was last
    // modified well before it.
    m_scanNs = NowNs();
    char* real = realpath(folder.c_str(), nullptr);
    const std::string realFolder = real != nullptr ? real : folder;
    std::free(real);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return files;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Five characters is the shortest name, one plus the extension, as in "a.ics". Names with
        // a leading dot include the temporary files that Commit writes.
        if (name.empty() || name[0] == '.' || name.size() < 5 ||
            !extensions.count(name.substr(name.size() - 4))) {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat st {};
        // lstat describes a link itself and not its target, so links can be told apart and checked
        // below.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        File file;
        file.path = path;
        if (S_ISLNK(st.st_mode)) {
            char* target = realpath(path.c_str(), nullptr);
            const std::string resolved = target != nullptr ? target : "";
            std::free(target);
            // The target has to lie directly in the folder. With realFolder "/d/cal",
            // "/d/cal/b.ics" is accepted, "/d/cal/sub/b.ics" fails on the second slash and
            // "/d/calendar/b.ics" on the first test. A dangling link resolves to nothing and is
            // skipped too.
            if (resolved.rfind(realFolder + "/", 0) != 0 ||
                resolved.find('/', realFolder.size() + 1) != std::string::npos) {
                m_notice(path + ": skipped: a symbolic link that leaves the collection");
                ++m_counts.skipped;
                continue;
            }
            if (stat(resolved.c_str(), &st) != 0) {
                continue;
            }
            file.path = resolved;
        }
        if (!S_ISREG(st.st_mode)) {
            continue;
        }
        file.etag = EtagOf(st);
        files.emplace(name, std::move(file));
    }
    closedir(dir);
    return files;
}

// Reads and parses a file on first need. It replaces the scanned etag by that of the content read,
// so etag, hash and item describe the same version.
void VdirItemStore::Load(const std::string& folder, File& file) {
    if (file.loaded) {
        return;
    }
    // Set before the attempt, so a file that fails is not read, counted and reported again in the
    // same session.
    file.loaded = true;
    std::string reason;
    ++m_counts.read;
    if (!ReadWhole(file.path, file.text, file.etag, reason)) {
        file.broken = true;
    } else {
        file.hash = Sha256(file.text);
        const bool card = EndsWith(file.path, ".vcf");
        const ItemFormat format = DetectFormat(file.text);
        const bool isCard = format == ItemFormat::VCard21 || format == ItemFormat::VCard30 ||
                            format == ItemFormat::VCard40;
        const bool isCalendar =
            format == ItemFormat::ICalendar20 || format == ItemFormat::VCalendar10;
        // Extension and content have to agree: a ".vcf" must hold a vCard of some version, and an
        // ".ics" an iCalendar or vCalendar object.
        if (card ? !isCard : !isCalendar) {
            file.broken = true;
            reason = card ? "not a vCard" : "not an iCalendar object";
        } else {
            ReadResult read = ReadItems(file.text, format);
            for (auto& item : read.items) {
                const std::string* itemFolder = Folder(item->GetType());
                // In a folder that serves only tasks, an event in the file is passed over. If
                // nothing fits, type stays 0 and the file is listed for no type, but it is not
                // broken.
                if (itemFolder != nullptr && *itemFolder == folder) {
                    file.type = item->GetType();
                    file.item = std::move(item);
                    break;
                }
            }
            // Moving an item out above does not shrink the vector, so empty means that the parser
            // found nothing at all.
            if (read.items.empty()) {
                file.broken = true;
                reason = read.issues.empty() ? "it holds no item" : read.issues[0].Describe();
            }
        }
    }
    if (file.broken) {
        file.text.clear();
        file.noticed = true;
        ++m_counts.skipped;
        m_notice(file.path + ": skipped, not read as an item: " + reason);
    }
}

// Rows in m_seen win over those in m_others. The latter serve to recognise a file but never yield
// a deletion, as ListItems looks for missing files in m_seen alone.
const SeenFile* VdirItemStore::Row(const std::string& folder, const std::string& name) const {
    for (const SeenFiles* seen : {&m_seen, &m_others}) {
        const auto rows = seen->find(folder);
        if (rows != seen->end()) {
            const auto row = rows->second.find(name);
            if (row != rows->second.end()) {
                return &row->second;
            }
        }
    }
    return nullptr;
}

// Avoids a read where it can: an equal etag on a row that passes Trusted lets the row's type
// stand. Otherwise the file is loaded, which also decides how StateOf and RowAfterSession go on,
// since both look at file.loaded afterwards.
int32_t VdirItemStore::TypeOf(const std::string& folder, const std::string& name, File& file) {
    const SeenFile* row = Row(folder, name);
    if (row != nullptr && !file.loaded && row->etag == file.etag && Trusted(*row)) {
        return row->type;
    }
    Load(folder, file);
    // A file that used to be an item and cannot be read now keeps its former type, so it is listed
    // as unchanged instead of dropping out.
    if (file.broken && row != nullptr) {
        return row->type;
    }
    return file.type;
}

std::optional<ItemState> VdirItemStore::StateOf(const std::string& folder, const std::string& name,
                                                File& file, int32_t type) {
    if (TypeOf(folder, name, file) != type) {
        return std::nullopt;
    }
    const SeenFile* row = Row(folder, name);
    if (row == nullptr) {
        return ItemState::ADDED;
    }
    if (!file.loaded || file.broken) {
        // Unchanged by its etag, or no longer readable: kept as the device saw it.
        return ItemState::UNCHANGED;
    }
    // The hash decides, not the etag: a file that was only touched or copied back with the same
    // bytes stays UNCHANGED. An empty hash in the row equals no SHA-256, so such a file comes out
    // as UPDATED.
    return file.hash == row->hash ? ItemState::UNCHANGED : ItemState::UPDATED;
}

// The row to store for a file this session did not write, or none if the file is not of this type
// or was never readable. It repeats the choices of StateOf, so what is recorded matches what was
// listed.
std::optional<SeenFile> VdirItemStore::RowAfterSession(const std::string& folder,
                                                       const std::string& name, File& file,
                                                       int32_t type) {
    if (TypeOf(folder, name, file) != type) {
        return std::nullopt;
    }
    const SeenFile* row = Row(folder, name);
    if (file.broken || (!file.loaded && row != nullptr)) {
        if (row == nullptr) {
            return std::nullopt;
        }
        // A file that was not read keeps its hash and only moves its check time forward, never
        // back. A broken one keeps the old row as it is, so it is compared with that again once it
        // can be read.
        SeenFile kept = *row;
        if (!file.broken) {
            kept.checkedNs = std::max(kept.checkedNs, m_scanNs);
        }
        return kept;
    }
    return SeenFile{type, file.etag, file.hash, m_scanNs};
}

// An item's luid is its file name. This test keeps a luid to one plain, visible name in the
// folder: no separator, no null byte that would cut the path short in a system call, and the
// extension of its type.
bool VdirItemStore::ValidName(const std::string& name, int32_t type) const {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= NAME_MAX &&
           EndsWith(name, ExtensionOf(type));
}

// Picks a file name that is not in use, made from the UID if possible and from a fresh UUID
// otherwise. `fromUid` tells ApplyAdd which it was.
std::string VdirItemStore::NewName(const std::string& folder, const std::string& uid, int32_t type,
                                   bool& fromUid) {
    fromUid = false;
    std::map<std::string, File>& files = Scan(folder);
    const auto& pending = m_pending[folder];
    auto taken = [&](const std::string& name) {
        // The scan leaves out folders, skipped links and files that appeared later, so the disk is
        // asked as well; lstat also sees dangling links.
        struct stat st {};
        return files.count(name) || pending.count(name) ||
               lstat((folder + "/" + name).c_str(), &st) == 0;
    };
    std::string safe;
    for (char c : uid) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '@' || c == '.' || c == '_' || c == '+' ||
                           c == '-';
        // The UID "a/b c" becomes "a_b_c". Two different UIDs can end up alike this way; the
        // second then finds the name taken and gets a UUID.
        safe += plain ? c : '_';
    }
    // Keeps the name well below the usual limit of 255: 200 plus 4 for the extension, plus 8 for
    // the dot and suffix of its temporary file, is 212.
    if (safe.size() > 200) {
        safe.resize(200);
    }
    if (!safe.empty() && safe[0] != '.' && !taken(safe + ExtensionOf(type))) {
        fromUid = true;
        return safe + ExtensionOf(type);
    }
    for (;;) {
        const std::string name = NewUuid() + ExtensionOf(type);
        if (!taken(name)) {
            return name;
        }
    }
}

bool VdirItemStore::ListItems(const Text&, const std::vector<int32_t>& objectTypes,
                              std::vector<ItemEntry>& items) {
    if (!m_open) {
        m_error = "no session is open";
        return false;
    }
    for (int32_t type : objectTypes) {
        const std::string* folder = Folder(type);
        if (folder == nullptr) {
            continue;
        }
        // Types without a collection were passed over above, not treated as an error.
        m_listedTypes.insert(type);
        std::map<std::string, File>& files = Scan(*folder);
        for (auto& [name, file] : files) {
            // May read the file, which can refresh file.etag; the modification time below is
            // therefore taken after this call.
            const std::optional<ItemState> state = StateOf(*folder, name, file, type);
            if (state) {
                ++m_counts.listed;
                items.push_back({type, FromUtf8(name), *state, UtcText(file.etag.mtimeNs)});
            }
        }
        // A row whose file is gone is a deletion. Testing row.type keeps a deleted task from being
        // reported among the events of a shared folder.
        const auto rows = m_seen.find(*folder);
        if (rows != m_seen.end()) {
            for (const auto& [name, row] : rows->second) {
                if (row.type == type && !files.count(name)) {
                    items.push_back({type, FromUtf8(name), ItemState::DELETED, Text()});
                }
            }
        }
    }
    return true;
}

std::unique_ptr<CXObject> VdirItemStore::ReadItem(const Text&, int32_t objectType, const Text& luid,
                                                  ItemVersion, ItemState* state) {
    const std::string* folder = Folder(objectType);
    const std::string name = ToUtf8(luid);
    // A luid that could not be one of this store's names gives null before any path is built from
    // it.
    if (folder == nullptr || !m_open || !ValidName(name, objectType)) {
        return nullptr;
    }
    const auto pendings = m_pending.find(*folder);
    if (pendings != m_pending.end()) {
        const auto p = pendings->second.find(name);
        // A change of this session is read back from its pending text, so the engine sees its own
        // writes before Commit. A pending removal falls through to the file, which is still there.
        if (p != pendings->second.end() && !p->second.remove) {
            ReadResult read = ReadItems(p->second.text, DetectFormat(p->second.text));
            if (state != nullptr) {
                *state = p->second.isNew ? ItemState::ADDED : ItemState::UPDATED;
            }
            return read.items.empty() ? nullptr : std::move(read.items.front());
        }
    }
    std::map<std::string, File>& files = Scan(*folder);
    const auto found = files.find(name);
    if (found == files.end()) {
        // No file but a row: the device knew the item, so it is reported as deleted. Without a row
        // `state` is left untouched.
        if (state != nullptr && Row(*folder, name) != nullptr) {
            *state = ItemState::DELETED;
        }
        return nullptr;
    }
    File& file = found->second;
    const std::optional<ItemState> itemState = StateOf(*folder, name, file, objectType);
    if (!itemState) {
        return nullptr;
    }
    // StateOf may have answered from the row alone, so the content may still have to be read.
    Load(*folder, file);
    if (file.broken || !file.item) {
        return nullptr;
    }
    if (state != nullptr) {
        // A removal waiting for Commit shows as DELETED although the item is still returned; one
        // marked kept will not take place, so the file's own state stands.
        const bool removed = pendings != m_pending.end() && pendings->second.count(name) &&
                             !pendings->second.at(name).kept;
        *state = removed ? ItemState::DELETED : *itemState;
    }
    std::unique_ptr<CXObject> item = CreateCopy(*file.item);
    CDateTime modified;
    // Items without a valid modification time get the file's, in whole seconds, so that a time
    // comparison has something to go by. Only the copy is changed.
    if (!item->GetLastModified(modified, true) || !modified.IsValid()) {
        item->SetLastModified(
            CDateTime::FromUtcTimeT(static_cast<time_t>(file.etag.mtimeNs / 1000000000)));
    }
    return item;
}

// Settles the new item's name at once and returns it as the luid, while the file itself appears in
// Commit. As the name is final, `provisional` is false.
bool VdirItemStore::ApplyAdd(const Text&, const Text&, const CXObject& item, Text& luid,
                             bool& provisional) {
    provisional = false;
    const int32_t type = item.GetType();
    const std::string* folder = Folder(type);
    if (folder == nullptr || !m_open) {
        m_error = "no collection is configured for " + connect::TypeName(type);
        return false;
    }
    Text uid;
    item.GetUID(uid);
    bool fromUid = false;
    const std::string name = NewName(*folder, ToUtf8(uid), type, fromUid);
    std::unique_ptr<CXObject> copy = CreateCopy(item);
    // The name came from a UUID because the UID was missing, unusable or taken, so the UID is set
    // to match it: the name without its four-character extension.
    if (!fromUid) {
        copy->SetUID(FromUtf8(name.substr(0, name.size() - 4)));
    }
    Pending pending;
    pending.type = type;
    pending.path = *folder + "/" + name;
    pending.isNew = true;
    try {
        pending.text =
            WriteItem(*copy, type == XCARD ? ItemFormat::VCard30 : ItemFormat::ICalendar20);
    } catch (const FormatError& e) {
        m_error = "cannot write the item: " + e.Issue().Describe();
        return false;
    }
    m_pending[*folder][name] = std::move(pending);
    luid = FromUtf8(name);
    return true;
}

// Collects an update in m_pending. UNKNOWN means that the file was missing and that the item is
// kept as a new one; FAILED comes with m_error set.
ApplyResult VdirItemStore::ApplyUpdate(const Text&, const Text& luid, const CXObject& item) {
    const int32_t type = item.GetType();
    const std::string* folder = Folder(type);
    const std::string name = ToUtf8(luid);
    if (folder == nullptr || !m_open) {
        m_error = "no collection is configured for " + connect::TypeName(type);
        return ApplyResult::FAILED;
    }
    if (!ValidName(name, type)) {
        m_error = "\"" + name + "\" is not the name of an item file of the " + CollectionKey(type) +
                  " collection";
        return ApplyResult::FAILED;
    }
    auto& pendings = m_pending[*folder];
    auto existing = pendings.find(name);
    try {
        // A pending removal is not continued here: it goes on to the file below, and the update
        // then takes its place.
        if (existing != pendings.end() && !existing->second.remove) {
            // A second change of an item of this session: onto what the first one made.
            ReadResult read = ReadItems(existing->second.text, DetectFormat(existing->second.text));
            std::unique_ptr<CXObject> copy =
                WithUid(item, read.items.empty() ? nullptr : read.items.front().get());
            existing->second.text = MergeItem(existing->second.text, *copy);
            // New items have no `item`, since there is no file content to merge them onto again;
            // their text is enough.
            if (existing->second.item) {
                existing->second.item = std::move(copy);
            }
            return ApplyResult::APPLIED;
        }
        std::map<std::string, File>& files = Scan(*folder);
        const auto found = files.find(name);
        if (found == files.end()) {
            // Kept as a new item under that name.
            Pending pending;
            pending.type = type;
            pending.path = *folder + "/" + name;
            pending.isNew = true;
            std::unique_ptr<CXObject> copy = CreateCopy(item);
            Text uid;
            if (!copy->GetUID(uid) || uid.empty()) {
                copy->SetUID(FromUtf8(NewUuid()));
            }
            pending.text =
                WriteItem(*copy, type == XCARD ? ItemFormat::VCard30 : ItemFormat::ICalendar20);
            pendings[name] = std::move(pending);
            return ApplyResult::UNKNOWN;
        }
        File& file = found->second;
        Load(*folder, file);
        if (file.broken) {
            // Never rewritten: the device's change waits until the file can be read again.
            m_notice(file.path + ": not updated, the file cannot be read as an item");
            return ApplyResult::APPLIED;
        }
        Pending pending;
        pending.type = type;
        pending.path = file.path;
        // Kept beside the merged text so that Commit can repeat the merge if the file on disk no
        // longer has the etag stored in `base`.
        pending.item = WithUid(item, file.item.get());
        pending.text = MergeItem(file.text, *pending.item);
        pending.base = file.etag;
        pendings[name] = std::move(pending);
        return ApplyResult::APPLIED;
    } catch (const FormatError& e) {
        m_error = *folder + "/" + name + ": cannot be updated: " + e.Issue().Describe();
        return ApplyResult::FAILED;
    }
}

ApplyResult VdirItemStore::ApplyRemove(const Text&, int32_t objectType, const Text& luid) {
    const std::string* folder = Folder(objectType);
    const std::string name = ToUtf8(luid);
    if (folder == nullptr || !m_open) {
        m_error = "no collection is configured for " + connect::TypeName(objectType);
        return ApplyResult::FAILED;
    }
    if (!ValidName(name, objectType)) {
        return ApplyResult::UNKNOWN;
    }
    auto& pendings = m_pending[*folder];
    auto existing = pendings.find(name);
    // The item exists only in memory, so forgetting it is the whole removal.
    if (existing != pendings.end() && existing->second.isNew) {
        pendings.erase(existing);
        return ApplyResult::APPLIED;
    }
    std::map<std::string, File>& files = Scan(*folder);
    const auto found = files.find(name);
    // The type is compared as well, so in a shared folder a request to remove an event does not
    // take away a task of that name.
    if (found == files.end() || TypeOf(*folder, name, found->second) != objectType) {
        if (existing != pendings.end()) {
            pendings.erase(existing);
        }
        return ApplyResult::UNKNOWN;
    }
    File& file = found->second;
    Pending pending;
    pending.remove = true;
    pending.type = objectType;
    pending.path = file.path;
    pending.base = file.etag;
    struct stat st {};
    // Compared with the etag of the listing or of a later read. On a mismatch the removal is
    // recorded as kept: Commit then leaves the file and its old row alone, and the newer content
    // shows up as a change next time.
    if (file.broken || stat(file.path.c_str(), &st) != 0 || !(EtagOf(st) == file.etag)) {
        pending.kept = true;
        ++m_counts.kept;
        m_notice(file.path +
                 ": not removed, the file changed since it was listed (it is sent "
                 "as changed in the next session)");
    }
    pendings[name] = std::move(pending);
    return ApplyResult::APPLIED;
}

bool VdirItemStore::ApplyRemoveAll(const Text& deviceId, int32_t objectType) {
    const std::string* folder = Folder(objectType);
    if (folder == nullptr || !m_open) {
        m_error = "no collection is configured for " + connect::TypeName(objectType);
        return false;
    }
    // The names are collected first because ApplyRemove changes m_pending, which would upset a
    // loop running over it.
    std::vector<std::string> names;
    for (auto& [name, file] : Scan(*folder)) {
        if (TypeOf(*folder, name, file) == objectType) {
            names.push_back(name);
        }
    }
    // Items added in this session have no file in the scan yet, so they are picked up from the
    // pending changes.
    for (const auto& [name, pending] : m_pending[*folder]) {
        if (pending.isNew && pending.type == objectType) {
            names.push_back(name);
        }
    }
    for (const std::string& name : names) {
        if (ApplyRemove(deviceId, objectType, FromUtf8(name)) == ApplyResult::FAILED) {
            return false;
        }
    }
    return true;
}

Text VdirItemStore::GetAnchor(const Text&, int32_t database) const {
    const auto it = m_anchors.find(database);
    return it == m_anchors.end() ? Text() : FromUtf8(it->second);
}

// Only changes the copy in memory. Commit stores it along with the rows, so Discard loses it and
// the anchors cannot get ahead of the files.
void VdirItemStore::SetAnchor(const Text&, int32_t database, const Text& anchor) {
    m_anchors[database] = ToUtf8(anchor);
}

// Carries out the pending changes in an order that puts off what cannot be undone: temporary
// files, new names, replacements, removals, and last the rows. The rows come last because they
// claim that the device and the files agree; only the types in `types` get new ones.
bool VdirItemStore::Commit(const Text&, const std::vector<int32_t>& types) {
    if (!m_open) {
        m_error = "no session is open";
        return false;
    }
    struct Written {
        std::string folder;
        std::string name;
        // Points into m_pending. Elements of a std::map keep their address, and nothing is erased
        // from it until Reset.
        Pending* pending;
        std::string temporary;
        bool unsure = false;
    };
    std::vector<Written> writes;
    std::string error;
    auto dropTemporaries = [&writes] {
        for (Written& w : writes) {
            if (!w.temporary.empty()) {
                unlink(w.temporary.c_str());
            }
        }
    };
    // 1. Every new content into a temporary file beside its target. A file changed since it was
    // read gets the engine's item merged onto its new content.
    for (auto& [folder, pendings] : m_pending) {
        for (auto& [name, pending] : pendings) {
            if (pending.remove) {
                continue;
            }
            Written w{folder, name, &pending, {}, false};
            mode_t mode = 0600;
            struct stat st {};
            if (!pending.isNew && stat(pending.path.c_str(), &st) == 0) {
                // A replacement is a new file, so the permission bits of the old one are carried
                // over; new items get 0600.
                mode = st.st_mode & 07777;
                // The file was changed after it was read. The engine's item is merged onto the
                // present content, so the other program's edit is not overwritten by text based on
                // the old version.
                if (pending.base && !(EtagOf(st) == *pending.base) && pending.item) {
                    std::string text;
                    Etag etag;
                    std::string reason;
                    if (ReadWhole(pending.path, text, etag, reason)) {
                        try {
                            pending.text = MergeItem(text, *pending.item);
                            // The result is a mixture the device has not seen. Its row gets no
                            // hash below, so that the file counts as updated when it is next read.
                            w.unsure = true;
                        } catch (const FormatError&) {
                            // The file no longer reads as an item: it is left as it is.
                            m_notice(pending.path +
                                     ": not updated, it changed and cannot be "
                                     "read as an item");
                            continue;
                        }
                    }
                }
            } else if (!pending.isNew) {
                pending.isNew = true;  // removed meanwhile: written again, nothing is lost
            }
            if (!WriteTemporary(pending.path, pending.text, mode, w.temporary, error)) {
                dropTemporaries();
                m_error = error;
                return false;
            }
            writes.push_back(std::move(w));
        }
    }
    // 2. New files are linked in under their names (never over a file that appeared
    // meanwhile), then the replacements are renamed over their originals.
    std::vector<std::string> linked;
    for (Written& w : writes) {
        if (!w.pending->isNew) {
            continue;
        }
        // link fails if the name exists, whereas rename would replace the file silently. New files
        // go first because they can be taken back by unlinking, and at this point no original has
        // been touched.
        if (link(w.temporary.c_str(), w.pending->path.c_str()) != 0) {
            m_error = w.pending->path + ": cannot be created: " + std::strerror(errno);
            for (const std::string& path : linked) {
                unlink(path.c_str());
            }
            dropTemporaries();
            return false;
        }
        // Remembered for that undo. The temporary name is now a second link to the same file and
        // can go; clearing it also tells the next loop that this entry is done.
        linked.push_back(w.pending->path);
        unlink(w.temporary.c_str());
        w.temporary.clear();
    }
    for (Written& w : writes) {
        if (w.temporary.empty()) {
            continue;
        }
        // rename swaps the file in one step, so a reader finds either the old content or the new
        // and never a partial file.
        if (rename(w.temporary.c_str(), w.pending->path.c_str()) != 0) {
            m_error = w.pending->path + ": cannot be replaced: " + std::strerror(errno);
            dropTemporaries();
            return false;
        }
        w.temporary.clear();
    }
    m_counts.written += writes.size();
    std::set<std::pair<std::string, std::string>> written;
    for (const Written& w : writes) {
        written.insert({w.folder, w.name});
    }
    // 3. Removals of files that are still the version the session listed.
    std::set<std::pair<std::string, std::string>> removed;
    for (auto& [folder, pendings] : m_pending) {
        for (auto& [name, pending] : pendings) {
            if (!pending.remove || pending.kept) {
                continue;
            }
            struct stat st {};
            const bool present = stat(pending.path.c_str(), &st) == 0;
            if (!present) {
                // The etag is checked on pending.path, the target of a link, but the name in the
                // folder is unlinked. Removing a.ics that links to b.ics takes away a.ics only.
                removed.insert({folder, name});  // gone already
            } else if (pending.base && EtagOf(st) == *pending.base &&
                       unlink((folder + "/" + name).c_str()) == 0) {
                removed.insert({folder, name});
                ++m_counts.removed;
            } else {
                pending.kept = true;
                ++m_counts.kept;
                m_notice(pending.path +
                         ": not removed, the file changed since it was listed (it "
                         "is sent as changed in the next session)");
            }
        }
    }
    // Done before the rows are stored, so that after a crash the state does not describe file
    // changes that never reached the disk.
    for (const auto& [folder, pendings] : m_pending) {
        if (!pendings.empty()) {
            SyncFolder(folder);
        }
    }
    // 4. The rows of the synchronised types: what the device has seen now.
    const std::set<int32_t> synced(types.begin(), types.end());
    std::vector<VdirState::TypeFiles> rows;
    std::vector<std::pair<SeenFile*, std::string>> toConfirm;  // row, path
    for (int32_t type : synced) {
        const std::string* folder = Folder(type);
        if (folder == nullptr) {
            continue;
        }
        VdirState::TypeFiles t{*folder, type, {}};
        for (auto& [name, file] : Scan(*folder)) {
            // A removed file gets no row. With one, the next ListItems would find the row without
            // a file and report a deletion that is already done.
            if (removed.count({*folder, name})) {
                continue;
            }
            const auto pending = m_pending[*folder].find(name);
            if (pending != m_pending[*folder].end() && pending->second.kept) {
                // Kept after the engine removed it: as the device last saw it, if it did.
                if (const SeenFile* row = Row(*folder, name)) {
                    t.files[name] = *row;
                }
                continue;
            }
            if (pending != m_pending[*folder].end() && !pending->second.remove &&
                written.count({*folder, name})) {
                continue;  // written: below
            }
            // Files of other types in a shared folder give no row here; they are handled in the
            // pass for their own type, if that type is among those synchronised.
            if (std::optional<SeenFile> row = RowAfterSession(*folder, name, file, type)) {
                t.files[name] = *row;
            }
        }
        rows.push_back(std::move(t));
    }
    for (Written& w : writes) {
        if (!synced.count(w.pending->type)) {
            continue;
        }
        auto t = std::find_if(rows.begin(), rows.end(), [&](const VdirState::TypeFiles& f) {
            return f.type == w.pending->type && f.collection == w.folder;
        });
        struct stat st {};
        if (t == rows.end() || stat(w.pending->path.c_str(), &st) != 0) {
            continue;
        }
        // The stat is fresh because the file on disk is a new one, with its own inode and time.
        // The hash is that of the text written, so if another program changes the file later, the
        // next read finds a difference.
        t->files[w.name] = SeenFile{w.pending->type, EtagOf(st),
                                    w.unsure ? std::string() : Sha256(w.pending->text), NowNs()};
    }
    // 5. Rows taken too soon after their file's modification are confirmed once that moment
    // has passed: the content is read again, and a file that changed meanwhile keeps no hash
    // (it is read and sent as changed next time).
    int64_t until = 0;
    for (VdirState::TypeFiles& t : rows) {
        for (auto& [name, row] : t.files) {
            // Rows without a hash are left out: nothing could be compared, and such files are
            // meant to be read again anyway.
            if (!Trusted(row) && !row.hash.empty()) {
                until = std::max(until, row.etag.mtimeNs + WindowNs(row.etag));
                toConfirm.push_back({&row, t.collection + "/" + name});
            }
        }
    }
    if (!toConfirm.empty()) {
        // A modification time in the future is not waited for: such a file stays untrusted
        // (read again) until its time has passed.
        const int64_t wait = until - NowNs();
        // One sleep until the latest window has ended covers all the rows. The longest window is 2
        // s, so 2.1 s leaves a little room; a longer wait can only come from a time in the future
        // and is skipped.
        if (wait > 0 && wait <= 2100000000) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        }
        // Taken before the files are read again, not after. A write that comes after this moment
        // gets a later modification time, so its etag differs from the row's.
        const int64_t confirmed = NowNs();
        for (auto& [row, path] : toConfirm) {
            std::string text;
            Etag etag;
            std::string reason;
            char* real = realpath(path.c_str(), nullptr);
            const std::string target = real != nullptr ? real : path;
            std::free(real);
            ++m_counts.read;
            // Etag and hash must both still match. The hash is what reveals a second write within
            // the same timestamp, which leaves size, time and inode equal.
            if (ReadWhole(target, text, etag, reason) && etag == row->etag &&
                Sha256(text) == row->hash) {
                row->checkedNs = confirmed;
            } else {
                // The old check time stays, so the row still does not pass Trusted and the file is
                // read next time.
                row->hash.clear();
            }
        }
    }
    if (!m_state->Store(m_device, rows, m_anchors, error)) {
        m_error = error + " (the files are written; the next session compares them again)";
        Reset();
        return false;
    }
    Reset();
    return true;
}

void VdirItemStore::Discard(const Text&) {
    Reset();
}

}  // namespace halyard::vdir
