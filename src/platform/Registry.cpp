/*
 * Keeps registry keys and values in memory and reads and writes them as .reg text. Parse turns
 * each logical line into a call on the store, and Serialize writes the store back, including lines
 * that could not be understood. Keys are found by a folded path, with the root written in full and
 * ASCII letters in upper case, while the spelling first used is kept for output. The sorted map
 * m_keys holds the data and m_order the order of creation, so both must change together. Update
 * runs load, change and save under one named lock.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/Folders.h"
#include "platform/NamedLock.h"

namespace halyard {

namespace {

struct RootName {
    const char* full;
    const char* shortName;
    uint32_t root;
};

constexpr RootName kRoots[] = {
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
    {"HKEY_USERS", "HKU", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
};

// Folds ASCII only and ignores the locale, so the bytes of a UTF-8 sequence stay as they are and a
// text never changes length. SubKeyNames depends on that equal length.
char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = Upper(c);
    }
    return out;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

// Collapses doubled "\", drops leading and trailing ones and writes the root in full.
// Empty when the path does not start with a known root.
std::string NormalizePath(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '\\' && (out.empty() || out.back() == '\\')) {
            continue;
        }
        out += c;
    }
    while (!out.empty() && out.back() == '\\') {
        out.pop_back();
    }
    // With no backslash `cut` is npos, so `first` is the whole path and the result is the root
    // alone. "\hklm\\Software\" becomes "HKEY_LOCAL_MACHINE\Software": the root gets its full
    // spelling and the rest keeps its case.
    size_t cut = out.find('\\');
    std::string_view first = std::string_view(out).substr(0, cut);
    for (const RootName& r : kRoots) {
        if (EqualsNoCaseAscii(first, r.full) || EqualsNoCaseAscii(first, r.shortName)) {
            return r.full + (cut == std::string::npos ? std::string() : out.substr(cut));
        }
    }
    return {};
}

// Writes the low byte of each unit first and always adds a terminating NUL unit: "A" becomes 41 00
// 00 00, and an empty text becomes 00 00.
void AppendUtf16Le(Blob& out, std::u16string_view text) {
    for (char16_t u : text) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

Text Utf16LeToText(const Blob& data) {
    Text t;
    // Testing i + 1 keeps the pair inside the data; an odd last byte is left out. NUL units are
    // kept, so callers decide where a text ends.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        t.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return t;
}

// The store is parsed anew on each Load, so a bad line would otherwise be printed each time. The
// origin and line number form the key, and the static set remembers them for the life of the
// process.
void ReportOnce(const std::string& origin, size_t line, const char* reason,
                const std::string& detail = {}) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::string where = origin + ":" + std::to_string(line);
    std::lock_guard<std::mutex> guard(mutex);
    if (reported.insert(where).second) {
        std::fprintf(stderr, "%s: %s%s\n", where.c_str(), reason, detail.c_str());
    }
}

constexpr char kKeyForms[] =
    "  a key is [HKEY_LOCAL_MACHINE\\Path\\To\\Key] (or HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,"
    " HKEY_USERS, HKEY_CURRENT_CONFIG), or [-...] to remove one";
constexpr char kValueForms[] =
    "  a value is \"Name\"=\"text\" (\\\\ and \\\" escaped), \"Name\"=dword:0000002a,"
    " \"Name\"=hex:01,02, \"Name\"=hex(7):41,00,00,00,00,00, or \"Name\"=- to remove one;"
    " @ names the key's unnamed value";

// The line as the report shows it: cut to 120 bytes, control characters as \xNN.
std::string ShownLine(std::string_view line) {
    std::string shown;
    for (size_t i = 0; i < line.size() && i < 120; ++i) {
        // Where char is signed, UTF-8 bytes above 0x7f would be negative and pass the test for
        // control characters; the unsigned copy prevents that.
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            shown += buf;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return line.size() > 120 ? shown + "..." : shown;
}

std::string LineDetail(std::string_view line, const char* forms) {
    return std::string(" in: ") + ShownLine(line) + "\n" + forms +
           "\n  (the line is ignored and"
           " kept as it is when the engine rewrites the file)";
}

// ---- parsing ----

struct Cursor {
    std::string_view s;
    size_t pos = 0;
    bool AtEnd() const { return pos >= s.size(); }
    char Peek() const { return AtEnd() ? '\0' : s[pos]; }
    void SkipBlanks() {
        while (!AtEnd() && (s[pos] == ' ' || s[pos] == '\t')) {
            ++pos;
        }
    }
    bool Take(char c) {
        if (Peek() != c) {
            return false;
        }
        ++pos;
        return true;
    }
    bool TakeWord(std::string_view w) {
        // substr shortens near the end of the line, and the length test inside the comparison then
        // rejects a partial word. The case of "DWORD:" or "Hex" does not matter.
        if (!EqualsNoCaseAscii(s.substr(pos, w.size()), w)) {
            return false;
        }
        pos += w.size();
        return true;
    }
};

// A quoted text with the escapes \\ and \". Null reason on success.
const char* ParseQuoted(Cursor& c, std::string& out) {
    if (!c.Take('"')) {
        return "expected '\"'";
    }
    while (!c.AtEnd()) {
        char ch = c.s[c.pos++];
        if (ch == '"') {
            return nullptr;
        }
        if (ch == '\\') {
            // A backslash at the very end of the line makes Peek return NUL, so it is reported as
            // a bad escape as well.
            char next = c.Peek();
            if (next != '\\' && next != '"') {
                return "bad escape";
            }
            ++c.pos;
            out += next;
        } else {
            out += ch;
        }
    }
    return "unterminated string";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = Upper(c);
    return (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

// Consumes the rest of the line and returns null on success. An empty list is valid and gives an
// empty value, but each comma needs another byte after it: "0a, ff" gives 0x0a and 0xff, while
// "0a," and "a" fail.
const char* ParseHexList(Cursor& c, Blob& out) {
    c.SkipBlanks();
    if (c.AtEnd()) {
        return nullptr;
    }
    for (;;) {
        c.SkipBlanks();
        int hi = HexDigit(c.Peek());
        if (hi < 0) {
            return "bad hex";
        }
        ++c.pos;
        int lo = HexDigit(c.Peek());
        if (lo < 0) {
            return "bad hex";
        }
        ++c.pos;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        c.SkipBlanks();
        if (c.AtEnd()) {
            return nullptr;
        }
        if (!c.Take(',')) {
            return "bad hex";
        }
    }
}

struct ParsedValue {
    std::string name;
    bool remove = false;
    RegistryValue value;
};

// Returns null on success, otherwise a fixed reason text for the report. The first character after
// "=" chooses the form: a quote, "-", or a type word. The branches other than hex fall through to
// the shared check for leftover text.
const char* ParseValueLine(std::string_view line, ParsedValue& out) {
    Cursor c{line};
    if (c.Take('@')) {
        out.name.clear();
    } else if (const char* err = ParseQuoted(c, out.name)) {
        return err;
    }
    c.SkipBlanks();
    if (!c.Take('=')) {
        return "expected '='";
    }
    c.SkipBlanks();
    // For a removal, `value` gets no other content; the other forms replace it as a whole below.
    out.value.name = out.name;
    if (c.Peek() == '"') {
        std::string text;
        if (const char* err = ParseQuoted(c, text)) {
            return err;
        }
        out.value = RegistryValue::String(out.name, FromUtf8(text));
    } else if (c.Take('-')) {
        out.remove = true;
    } else if (c.TakeWord("dword:")) {
        size_t start = c.pos;
        uint32_t n = 0;
        // Eight digits fill 32 bits exactly, so `n` cannot overflow: "dword:2a" gives 42. A ninth
        // digit is left unread and then rejected as text after the value.
        while (HexDigit(c.Peek()) >= 0 && c.pos - start < 8) {
            n = n * 16 + static_cast<uint32_t>(HexDigit(c.s[c.pos++]));
        }
        if (c.pos == start) {
            return "bad dword";
        }
        out.value = RegistryValue::Dword(out.name, n);
    } else if (c.TakeWord("hex")) {
        uint32_t type = REG_BINARY;
        if (c.Take('(')) {
            size_t start = c.pos;
            type = 0;
            // The type is hexadecimal too, the form that ValueLine writes with %x, so unusual type
            // numbers survive a save and a load.
            while (HexDigit(c.Peek()) >= 0 && c.pos - start < 8) {
                type = type * 16 + static_cast<uint32_t>(HexDigit(c.s[c.pos++]));
            }
            if (c.pos == start || !c.Take(')')) {
                return "bad hex type";
            }
        }
        if (!c.Take(':')) {
            return "bad hex";
        }
        Blob bytes;
        if (const char* err = ParseHexList(c, bytes)) {
            return err;
        }
        // Texts are made of two-byte units; an odd count would leave half a unit, which
        // Utf16LeToText does not return.
        bool utf16 = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
        if (utf16 && bytes.size() % 2 != 0) {
            return "bad hex: odd length for a text";
        }
        out.value = RegistryValue::Binary(out.name, std::move(bytes), type);
        // Returns directly because ParseHexList succeeds only at the end of the line, so nothing
        // can be left over.
        return nullptr;
    } else {
        return "bad value";
    }
    c.SkipBlanks();
    return c.AtEnd() ? nullptr : "unexpected text after the value";
}

// Whether a value line holds hex data ("Name"=hex:... or @=hex(N):...): only such a line may
// continue on the next one. A comment or a broken text that ends in "\" stays one line, so the
// line after it is read on its own.
bool IsHexValueLine(std::string_view line) {
    // Runs on the first physical line, before the continuation is joined, so it checks only as far
    // as the word "hex" and leaves the bytes to ParseValueLine.
    Cursor c{line};
    c.SkipBlanks();
    std::string name;
    if (!c.Take('@') && ParseQuoted(c, name) != nullptr) {
        return false;
    }
    c.SkipBlanks();
    if (!c.Take('=')) {
        return false;
    }
    c.SkipBlanks();
    return c.TakeWord("hex");
}

// ---- writing ----

std::string Quote(std::string_view s) {
    // The inverse of ParseQuoted, which accepts these two escapes and no others: a"b\c is written
    // as "a\"b\\c".
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string HexList(const Blob& data) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", data[i]);
        out += buf;
    }
    return out;
}

std::string ValueLine(const RegistryValue& v) {
    std::string line = v.name.empty() ? "@=" : Quote(v.name) + "=";
    if (v.type == REG_SZ) {
        std::optional<Text> text = v.AsString();
        // The quoted form holds one line of valid text; anything else keeps its exact bytes.
        bool plain = text && RegistryValue::String("", *text).data == v.data &&
                     text->find_first_of(u"\r\n") == Text::npos && FromUtf8(ToUtf8(*text)) == *text;
        if (plain) {
            return line + Quote(ToUtf8(*text));
        }
    }
    // Only a DWORD of exactly four bytes takes this form. One of another length falls through to
    // the typed hex form at the end, which keeps its bytes.
    if (std::optional<uint32_t> n = v.AsDword()) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "dword:%08x", *n);
        return line + buf;
    }
    if (v.type == REG_BINARY) {
        return line + "hex:" + HexList(v.data);
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    return line + buf + HexList(v.data);
}

std::string ReadFile(const std::string& path, bool& missing, bool& ok) {
    missing = false;
    ok = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is a success with empty content, so the first Update can start from an
        // empty store. Other open errors leave `ok` false, which stops Update from replacing a
        // file it has not seen.
        missing = errno == ENOENT || errno == ENOTDIR;
        ok = missing;
        return {};
    }
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            return {};
        }
        if (n == 0) {
            break;
        }
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    ok = true;
    return content;
}

// UTF-16LE files (with their byte order mark) become UTF-8; a UTF-8 mark is dropped.
std::string DecodeContent(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) {
        return std::string(content.substr(3));
    }
    if (content.starts_with("\xFF\xFE")) {
        Blob bytes(content.begin() + 2, content.end());
        return ToUtf8(Utf16LeToText(bytes));
    }
    return std::string(content);
}

}  // namespace

const char* RegistryRootName(uint32_t root) {
    for (const RootName& r : kRoots) {
        if (r.root == root) {
            return r.full;
        }
    }
    return nullptr;
}

// Gives the one form in which keys are compared and stored: "hkcu\Soft" and
// "HKEY_CURRENT_USER\SOFT" both become "HKEY_CURRENT_USER\SOFT". A path without a known root gives
// an empty string, which CreateKey never stores, so lookups with it find nothing.
std::string FoldRegistryPath(std::string_view path) {
    return UpperAscii(NormalizePath(path));
}

// ---- RegistryValue ----

RegistryValue RegistryValue::String(std::string name, std::u16string_view text) {
    RegistryValue v{std::move(name), REG_SZ, {}};
    AppendUtf16Le(v.data, text);
    return v;
}

RegistryValue RegistryValue::Dword(std::string name, uint32_t number) {
    RegistryValue v{std::move(name), REG_DWORD, {}};
    // Lowest byte first whatever the host's byte order: 0x2a is stored as 2a 00 00 00, which
    // AsDword puts together again.
    for (int i = 0; i < 4; ++i) {
        v.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
    }
    return v;
}

RegistryValue RegistryValue::MultiString(std::string name, const std::vector<Text>& texts) {
    RegistryValue v{std::move(name), REG_MULTI_SZ, {}};
    // Each text brings its own NUL and one more ends the list: "A" and "B" become 41 00 00 00 42
    // 00 00 00 00 00. An empty text in the middle would end the list early for AsMultiString.
    for (const Text& t : texts) {
        AppendUtf16Le(v.data, t);
    }
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

RegistryValue RegistryValue::Binary(std::string name, Blob bytes, uint32_t type) {
    return RegistryValue{std::move(name), type, std::move(bytes)};
}

std::optional<Text> RegistryValue::AsString() const {
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return std::nullopt;
    }
    Text t = Utf16LeToText(data);
    // Stops at the first NUL and drops what follows. Data stored without a terminator is accepted
    // and used in full.
    size_t nul = t.find(u'\0');
    if (nul != Text::npos) {
        t.resize(nul);
    }
    return t;
}

std::optional<uint32_t> RegistryValue::AsDword() const {
    if (type != REG_DWORD || data.size() != 4) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
           (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

std::optional<std::vector<Text>> RegistryValue::AsMultiString() const {
    if (type != REG_MULTI_SZ) {
        return std::nullopt;
    }
    // Entries end at each NUL; an empty entry (the double NUL) ends the list.
    std::vector<Text> out;
    Text all = Utf16LeToText(data);
    size_t start = 0;
    while (start < all.size()) {
        size_t nul = all.find(u'\0', start);
        // A last entry without its NUL still counts and runs to the end of the data; `start` then
        // passes the size and ends the loop.
        size_t end = nul == Text::npos ? all.size() : nul;
        if (end == start) {
            break;
        }
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Names match without regard to ASCII case, and the empty name finds the unnamed value. The
// pointer leads into `values`, so don't hold it across a change to the key.
const RegistryValue* RegistryKeyData::Find(std::string_view name) const {
    for (const RegistryValue& v : values) {
        if (EqualsNoCaseAscii(v.name, name)) {
            return &v;
        }
    }
    return nullptr;
}

// ---- RegistryStore ----

std::string RegistryStore::DefaultPath() {
    const char* env = std::getenv("HALYARD_REGISTRY");
    // An empty variable counts as unset. A set one is used exactly as given, without the test for
    // an absolute path that the folder lookups make.
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    std::string config = folders::ConfigFolder();
    return config.empty() ? std::string() : config + "/Norvane/Tidewell/registry.reg";
}

// An unreadable file also gives an empty store, just as a missing one does; only `ok` tells them
// apart, so a caller that means to save has to check it.
RegistryStore RegistryStore::Load(const std::string& path, bool* ok) {
    bool missing = false;
    bool readOk = false;
    std::string content = ReadFile(path, missing, readOk);
    if (ok != nullptr) {
        *ok = readOk;
    }
    if (!readOk) {
        ReportOnce(path, 0, "cannot be read");
        return {};
    }
    return Parse(content, path);
}

// Never fails as a whole: a line that cannot be used is reported and set aside, and reading goes
// on. Lines take effect in file order, so a repeated key adds to the earlier one, a repeated value
// replaces it, and a removal acts only on what came before.
RegistryStore RegistryStore::Parse(std::string_view raw, const std::string& origin) {
    RegistryStore store;
    std::string content = DecodeContent(raw);
    std::string current;   // folded path of the key being filled; empty after a bad header
    std::string lastGood;  // folded path of the last well-formed key header
    // `skipping` drops value lines until the next good key header. `inBadKey` tells why: under a
    // bad header they are kept as unread text, under a removed key they are discarded.
    bool skipping = false;
    bool inBadKey = false;
    size_t lineNo = 0;
    size_t pos = 0;
    // A line that cannot be read is kept, as it was, after the values of the last good key, so
    // that a rewrite of the file never drops what the user wrote.
    auto keepUnread = [&](size_t from, size_t to) {
        // Cut from `content` and not from the joined `line`, so a value spread over several lines
        // keeps its breaks and backslashes when it is written back.
        std::string_view raw = std::string_view(content).substr(from, to - from);
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) {
            raw.remove_suffix(1);
        }
        store.m_unread.push_back({lastGood, std::string(raw)});
    };
    while (pos < content.size()) {
        // One logical line: physical lines joined while they end with "\".
        size_t firstLine = lineNo + 1;
        const size_t lineStart = pos;
        std::string line;
        for (;;) {
            size_t nl = content.find('\n', pos);
            std::string_view piece = std::string_view(content).substr(
                pos, (nl == std::string::npos ? content.size() : nl) - pos);
            pos = nl == std::string::npos ? content.size() : nl + 1;
            ++lineNo;
            // Trailing blanks and the CR of a CRLF ending go first, because the backslash test
            // below looks at the very last character.
            while (!piece.empty() &&
                   (piece.back() == '\r' || piece.back() == ' ' || piece.back() == '\t')) {
                piece.remove_suffix(1);
            }
            while (!line.empty() && !piece.empty() &&
                   (piece.front() == ' ' || piece.front() == '\t')) {
                piece.remove_prefix(1);
            }
            // Once a hex value has begun, later pieces need only the final backslash. On the last
            // line of the file there is nothing to join, so the backslash stays in the text and
            // the hex list is rejected.
            if (!piece.empty() && piece.back() == '\\' && pos < content.size() &&
                (!line.empty() || IsHexValueLine(piece))) {
                line.append(piece.substr(0, piece.size() - 1));
                continue;
            }
            line.append(piece);
            break;
        }
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) {
            l.remove_prefix(1);
        }
        if (l.empty() || l.front() == ';' || l == "REGEDIT4" ||
            l.starts_with("Windows Registry Editor Version")) {
            continue;
        }
        if (l.front() == '[') {
            bool remove = l.starts_with("[-");
            // The last bracket closes the header, so a key name may contain "]" itself:
            // "[HKCU\a]b]" names the key "a]b". Text after that bracket makes the header bad.
            size_t close = l.rfind(']');
            std::string path =
                close == std::string_view::npos
                    ? std::string()
                    : NormalizePath(l.substr(remove ? 2 : 1, close - (remove ? 2 : 1)));
            if (close != l.size() - 1 || path.empty()) {
                ReportOnce(origin, firstLine, "bad key", LineDetail(l, kKeyForms));
                keepUnread(lineStart, pos);
                skipping = true;
                inBadKey = true;
                continue;
            }
            skipping = false;
            inBadKey = false;
            if (remove) {
                // Takes the subkeys along as well. The removal line itself is not stored, since
                // its effect is already in the store; a later header can create the key again.
                store.DeleteKey(path);
                current.clear();
                skipping = true;
            } else {
                store.CreateKey(path);
                current = UpperAscii(path);
                lastGood = current;
            }
            continue;
        }
        if (skipping) {
            // Values of a bad key are reported with its header and kept with it; those of a
            // removed key go with the key.
            if (inBadKey) {
                keepUnread(lineStart, pos);
            }
            continue;
        }
        ParsedValue parsed;
        const char* err = ParseValueLine(l, parsed);
        // Reached only for lines before the first key header, because `current` is otherwise empty
        // only while `skipping` is set.
        if (err == nullptr && current.empty()) {
            err = "value outside a key";
        }
        if (err != nullptr) {
            ReportOnce(origin, firstLine, err,
                       LineDetail(l, current.empty() ? kKeyForms : kValueForms));
            keepUnread(lineStart, pos);
            continue;
        }
        if (parsed.remove) {
            store.DeleteValue(store.m_keys[current].path, parsed.name);
        } else {
            store.SetValue(store.m_keys[current].path, std::move(parsed.value));
        }
    }
    return store;
}

std::string RegistryStore::Serialize() const {
    std::string out = "Windows Registry Editor Version 5.00\n";
    auto unreadAfter = [&](const std::string& folded) {
        for (const UnreadLine& u : m_unread) {
            if (u.afterKey == folded) {
                out += u.text + "\n";
            }
        }
    };
    // Unread lines with an empty `afterKey` came before any good key header, so they go ahead of
    // the first key.
    unreadAfter({});
    for (const std::string& folded : m_order) {
        // Every entry of m_order must be in m_keys, or at() throws. CreateKey adds to both and
        // DeleteKey clears both.
        const RegistryKeyData& key = m_keys.at(folded);
        out += "\n[" + key.path + "]\n";
        for (const RegistryValue& v : key.values) {
            out += ValueLine(v) + "\n";
        }
        unreadAfter(folded);
    }
    // Lines whose key has been removed since stay at the end.
    bool first = true;
    for (const UnreadLine& u : m_unread) {
        if (!u.afterKey.empty() && m_keys.count(u.afterKey) == 0) {
            out += (first ? "\n" : "") + u.text + "\n";
            first = false;
        }
    }
    return out;
}

bool RegistryStore::Save(const std::string& path) const {
    if (path.empty()) {
        return false;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (slash != std::string::npos && slash > 0) {
        folders::CreateDirectories(dir);
    }
    // The temporary file lies in the target's own folder because rename replaces a file in one
    // step only within a file system. Readers see either the old content or the new, never a
    // half-written file.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string content = Serialize();
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < content.size();) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // write may take only part of the data, so the loop goes on from `done`. A result of 0
        // counts as a failure, which keeps the loop from spinning without progress.
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // The data is flushed before the rename, so that after a crash the new name does not stand for
    // content that never reached the disk.
    ok = ok && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step has failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
}

bool RegistryStore::Update(const std::function<bool(RegistryStore&)>& change) {
    std::string path = DefaultPath();
    if (path.empty()) {
        return false;
    }
    NamedLock lock("HALYARD_REGISTRY_LOCK");
    // Held from the load to the save. Otherwise two writers could start from the same content and
    // the later save would undo the earlier change.
    NamedLockGuard guard(lock);
    bool ok = false;
    RegistryStore store = Load(path, &ok);
    if (!ok) {
        return false;  // never overwrite a file that could not be read
    }
    // False from `change` means there is nothing to save; the file stays untouched and the call
    // still counts as a success.
    if (!change(store)) {
        return true;
    }
    return store.Save(path);
}

bool RegistryStore::KeyExists(std::string_view path) const {
    std::string folded = FoldRegistryPath(path);
    if (folded.empty()) {
        return false;
    }
    if (folded.find('\\') == std::string::npos || m_keys.count(folded)) {
        return true;  // a root always exists
    }
    // A key that was never created itself exists if something lies below it: storing "HKCU\A\B"
    // makes "HKCU\A" exist. In the sorted map such keys follow the prefix directly, so looking at
    // one entry is enough. FindKey still returns null for such a parent.
    std::string prefix = folded + "\\";
    auto it = m_keys.lower_bound(prefix);
    return it != m_keys.end() && it->first.starts_with(prefix);
}

const RegistryKeyData* RegistryStore::FindKey(std::string_view path) const {
    auto it = m_keys.find(FoldRegistryPath(path));
    return it == m_keys.end() ? nullptr : &it->second;
}

RegistryKeyData& RegistryStore::CreateKey(std::string_view path) {
    std::string normal = NormalizePath(path);
    if (normal.empty()) {
        // An unknown root gets a throwaway key, cleared on each such call, so the reference is
        // valid to write to but nothing reaches the store or the file.
        m_scratch = RegistryKeyData();
        return m_scratch;
    }
    std::string folded = UpperAscii(normal);
    // An existing key keeps its path spelling and its place in m_order; only a new one is recorded
    // there.
    auto [it, added] = m_keys.try_emplace(folded);
    if (added) {
        it->second.path = normal;
        m_order.push_back(folded);
    }
    return it->second;
}

bool RegistryStore::DeleteKey(std::string_view path) {
    std::string folded = FoldRegistryPath(path);
    if (folded.empty()) {
        return false;
    }
    // The added backslash limits the match to real subkeys: deleting "HKCU\App" removes
    // "HKCU\App\X" but leaves "HKCU\Apple".
    std::string prefix = folded + "\\";
    size_t before = m_keys.size();
    std::erase_if(
        m_keys, [&](const auto& kv) { return kv.first == folded || kv.first.starts_with(prefix); });
    // Has to follow the erase from m_keys, since it drops the names that are no longer found
    // there.
    std::erase_if(m_order, [&](const std::string& k) { return !m_keys.count(k); });
    return m_keys.size() != before;
}

std::vector<std::string> RegistryStore::SubKeyNames(std::string_view path) const {
    std::string folded = FoldRegistryPath(path);
    std::vector<std::string> names;
    if (folded.empty()) {
        return names;
    }
    std::string prefix = folded + "\\";
    std::set<std::string> seen;
    for (auto it = m_keys.lower_bound(prefix); it != m_keys.end() && it->first.starts_with(prefix);
         ++it) {
        // The prefix is measured on the folded path but cut from the original spelling, which
        // works because folding keeps the length. For "HKCU\A", a stored "HKCU\A\B\C" yields "B".
        std::string_view rest = std::string_view(it->second.path).substr(prefix.size());
        std::string name(rest.substr(0, rest.find('\\')));
        // Many deeper keys share one direct child, and their spelling may differ in case; the
        // first one met supplies the name.
        if (seen.insert(UpperAscii(name)).second) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return UpperAscii(a) < UpperAscii(b);
    });
    return names;
}

const RegistryValue* RegistryStore::FindValue(std::string_view keyPath,
                                              std::string_view name) const {
    const RegistryKeyData* key = FindKey(keyPath);
    return key ? key->Find(name) : nullptr;
}

void RegistryStore::SetValue(std::string_view keyPath, RegistryValue value) {
    // Checked before CreateKey, so a value for an unknown root is dropped here and not put into
    // the scratch key.
    if (NormalizePath(keyPath).empty()) {
        return;
    }
    RegistryKeyData& key = CreateKey(keyPath);
    for (RegistryValue& v : key.values) {
        if (EqualsNoCaseAscii(v.name, value.name)) {
            // Replaces in place, so the value keeps its position in the file, while its name takes
            // the new spelling.
            v = std::move(value);
            return;
        }
    }
    key.values.push_back(std::move(value));
}

bool RegistryStore::DeleteValue(std::string_view keyPath, std::string_view name) {
    auto it = m_keys.find(FoldRegistryPath(keyPath));
    if (it == m_keys.end()) {
        return false;
    }
    return std::erase_if(it->second.values, [&](const RegistryValue& v) {
               return EqualsNoCaseAscii(v.name, name);
           }) > 0;
}

// Lists only keys that were created themselves, in order of creation; parents that exist just
// through their subkeys are not included.
std::vector<std::string> RegistryStore::KeyPaths() const {
    std::vector<std::string> paths;
    for (const std::string& folded : m_order) {
        paths.push_back(m_keys.at(folded).path);
    }
    return paths;
}

}  // namespace halyard
