// The registry stand-in: one text file in the .reg format holding every root.
//
//   Windows Registry Editor Version 5.00
//   ; comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Tidewell\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\Log]
//   "Level"="debug"                      string (escapes \\ and \")
//   "Output"=dword:00000002              32-bit number, 8 hex digits
//   "Suite"=hex(7):41,00,00,00,00,00     multi-string: UTF-16LE, each entry NUL-ended, final NUL
//   "Raw"=hex:01,02                      binary; hex(N): is raw data of type N
//   @="default value"                    the key's unnamed value
//
// A line ending in "\" continues on the next one (long hex lists). "[-Key]" removes a key and its
// subkeys, "Name"=- removes a value. Key paths and value names compare ignoring A-Z case; a key
// exists when it has a header or a subkey with one. The file is UTF-8 (a UTF-8 or UTF-16LE byte
// order mark is accepted).
//
// Path: $HALYARD_REGISTRY, else $XDG_CONFIG_HOME/Norvane/Tidewell/registry.reg (see Folders.h).
// Saving writes a temporary file beside the target and renames it over the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"

namespace halyard {

// Root keys, with the numbers the original platform gives them.
enum RegistryRoot : uint32_t {
    HKEY_CLASSES_ROOT = 0x80000000u,
    HKEY_CURRENT_USER = 0x80000001u,
    HKEY_LOCAL_MACHINE = 0x80000002u,
    HKEY_USERS = 0x80000003u,
    HKEY_CURRENT_CONFIG = 0x80000005u,
};
// "HKEY_LOCAL_MACHINE" etc.; nullptr for an unknown root.
const char* RegistryRootName(uint32_t root);

// Value types.
enum RegistryType : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

// One value: its name ("" for the default value), type and data in the platform's byte form
// (strings as UTF-16LE with a terminating NUL, numbers little-endian).
struct RegistryValue {
    std::string name;
    uint32_t type = REG_NONE;
    Blob data;

    static RegistryValue String(std::string name, std::u16string_view text);
    static RegistryValue Dword(std::string name, uint32_t number);
    static RegistryValue MultiString(std::string name, const std::vector<Text>& texts);
    static RegistryValue Binary(std::string name, Blob bytes, uint32_t type = REG_BINARY);

    // The text of a REG_SZ / REG_EXPAND_SZ value (up to its first NUL); nullopt for other types.
    std::optional<Text> AsString() const;
    // The number of a REG_DWORD value of 4 bytes; nullopt otherwise.
    std::optional<uint32_t> AsDword() const;
    // The entries of a REG_MULTI_SZ value; nullopt for other types.
    std::optional<std::vector<Text>> AsMultiString() const;
};

struct RegistryKeyData {
    std::string path;  // full path as first written, "HKEY_LOCAL_MACHINE\SOFTWARE\..."
    std::vector<RegistryValue> values;  // in file order

    const RegistryValue* Find(std::string_view name) const;
};

// The whole registry in memory. Not thread-safe; each user loads its own copy.
class RegistryStore {
public:
    // The stand-in file's path (see above); empty when no folder is known.
    static std::string DefaultPath();

    // Reads `path`. A missing file gives an empty store. A malformed line is skipped (the rest of
    // the file loads) and reported on stderr as "<path>:<line>: <reason> in: <the line>" with the
    // forms that are accepted, once per process for each file and line; the store keeps the line
    // as it was (with the values under a malformed key header), and Serialize writes it back
    // after the values of the last good key before it. `ok` (optional) is false when the file
    // exists but cannot be read.
    static RegistryStore Load(const std::string& path, bool* ok = nullptr);
    // Parses file content; `origin` names the file in reports.
    static RegistryStore Parse(std::string_view content, const std::string& origin);
    // The file content for this store.
    std::string Serialize() const;
    // Writes atomically (temporary file + rename, mode 0600, parent folders created).
    // False when the file could not be written; the old file is then unchanged.
    bool Save(const std::string& path) const;

    // Loads the default file under the named lock "HALYARD_REGISTRY_LOCK", applies `change`, and
    // saves when `change` returns true. False when the file could not be written.
    static bool Update(const std::function<bool(RegistryStore&)>& change);

    bool KeyExists(std::string_view path) const;
    // nullptr when the key has no header of its own (it may still exist through subkeys).
    const RegistryKeyData* FindKey(std::string_view path) const;
    // Creates the key (and nothing else: parents exist through it). A path without a known root
    // gives a scratch key that is never stored.
    RegistryKeyData& CreateKey(std::string_view path);
    // Removes the key and all its subkeys. True when something was removed.
    bool DeleteKey(std::string_view path);
    // Names (last component, as written) of the direct subkeys, sorted ignoring case.
    std::vector<std::string> SubKeyNames(std::string_view path) const;

    const RegistryValue* FindValue(std::string_view keyPath, std::string_view name) const;
    // Sets a value, creating the key; replaces a value of the same name.
    void SetValue(std::string_view keyPath, RegistryValue value);
    bool DeleteValue(std::string_view keyPath, std::string_view name);

    // The paths of every key with a header, in file order.
    std::vector<std::string> KeyPaths() const;

private:
    struct UnreadLine {
        std::string afterKey;  // folded path of the last good key before it; empty: the top
        std::string text;      // the line as it was in the file (continuations included)
    };
    std::map<std::string, RegistryKeyData> m_keys;  // by folded path
    std::vector<UnreadLine> m_unread;
    std::vector<std::string> m_order;  // folded paths in file order
    RegistryKeyData m_scratch;
};

// "a\\b\" -> "A\B": the form keys are compared in (A-Z folded, doubled and trailing "\" removed).
std::string FoldRegistryPath(std::string_view path);

}  // namespace halyard
