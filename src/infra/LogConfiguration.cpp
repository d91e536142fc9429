/*
 * Loads the logging settings from the registry and answers queries about them. Load sorts the
 * values into a text map and a number map under folded names, sets the level and appends the
 * filter patterns; the getters then look names up through the same folding. IsCategoryAdmitted
 * asks Decide once for a category and caches the answer, so a pattern added later does not change
 * it. Only the cache is locked, so loading and adding patterns must be finished before other
 * threads use the object.
 */
#include "infra/LogConfiguration.h"

#include <mutex>
#include <shared_mutex>

#include "infra/Logger.h"
#include "infra/PathUtil.h"
#include "infra/RegistryKey.h"

namespace halyard::log {

namespace {

// Changes ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass
// through unchanged.
std::string Fold(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Calls `each` with the name, type and data of every value of the open key.
template <class F>
void ForEachValue(RegistryKey& key, F each) {
    std::vector<uint8_t> buffer(4096);
    for (uint32_t i = 0; i < key.GetKeyValueCount(); ++i) {
        Text name;
        uint32_t type = 0;
        // The size goes in as the room in the buffer and comes back as the length of the data, so
        // it must be set again for each value.
        uint32_t size = static_cast<uint32_t>(buffer.size());
        if (!key.EnumValue(i, &name, &type, buffer.data(), &size)) {
            // Only a buffer that is too small earns a second try; after any other failure just
            // this value is skipped. For 6000 bytes of data the first call reports 6000 against
            // 4096, the buffer grows and the second call reads them. The larger buffer is kept for
            // the values that follow.
            if (key.GetLastError() != REG_ERROR_MORE_DATA || size <= buffer.size()) {
                continue;
            }
            buffer.resize(size);
            if (!key.EnumValue(i, &name, &type, buffer.data(), &size)) {
                continue;
            }
        }
        each(name, type, Blob(buffer.begin(), buffer.begin() + size));
    }
}

// The value names of a filter key: each string value's name is a pattern.
std::vector<std::string> ReadPatterns(const Text& subKey) {
    std::vector<std::string> patterns;
    RegistryKey key;
    if (!key.Connect(HKEY_LOCAL_MACHINE) || !key.Open(subKey, KEY_READ)) {
        // A key that cannot be opened gives the same empty list as a key without patterns.
        return patterns;
    }
    ForEachValue(key, [&](const Text& name, uint32_t type, const Blob&) {
        if (type == REG_SZ) {
            patterns.push_back(ToUtf8(name));
        }
    });
    return patterns;
}

}  // namespace

LogConfiguration::LogConfiguration() = default;

void LogConfiguration::Load() {
    RegistryKey key;
    if (!key.Connect(HKEY_LOCAL_MACHINE) || !key.Open(kLogKeyPath, KEY_READ)) {
        return;  // level debug and no output: nothing is written
    }
    ForEachValue(key, [&](const Text& name, uint32_t type, const Blob& data) {
        RegistryValue value = RegistryValue::Binary(ToUtf8(name), data, type);
        // Text goes only into m_texts, so an "Output" stored as a string is not found by
        // NumberSetting and counts as 0.
        if (std::optional<Text> text = type == REG_SZ ? value.AsString() : std::nullopt) {
            m_texts[Fold(value.name)] = *text;
        } else if (std::optional<uint32_t> number = value.AsDword()) {
            m_numbers[Fold(value.name)] = *number;
        }
    });
    // try_emplace leaves an existing text alone. A missing level therefore becomes info, while an
    // unknown one such as "verbose" reaches ParseLevel and becomes debug.
    auto level = m_texts.try_emplace("LEVEL", u"info").first;  // the default is stored
    m_level = ParseLevel(level->second);

    // The path already ends in a backslash, so the subkey names can be appended directly.
    Text logKey = kLogKeyPath;
    for (std::string& p : ReadPatterns(logKey + u"ExcludeFilter\\")) {
        m_exclude.push_back(std::move(p));
    }
    // The include patterns are read with read rights, like the exclude patterns, so that a
    // process without write rights to the registry still honours them.
    for (std::string& p : ReadPatterns(logKey + u"IncludeFilter\\")) {
        m_include.push_back(std::move(p));
    }
}

uint32_t LogConfiguration::Output() const {
    uint32_t output = 0;
    // A missing setting leaves the variable untouched, so the 0 set above is the default.
    NumberSetting("Output", output);
    return output;
}

std::string LogConfiguration::Directory() {
    auto it = m_texts.find("DIRECTORY");
    if (it == m_texts.end()) {
        // Once stored, the default is also what TextSetting returns for this name.
        it = m_texts.emplace("DIRECTORY", FromUtf8(GetAppDataFolder())).first;
    }
    return ToUtf8(it->second);
}

std::string LogConfiguration::FileName() {
    auto it = m_texts.find("FILENAME");
    if (it == m_texts.end()) {
        it = m_texts.emplace("FILENAME", u"Kestrel.txt").first;
    }
    return ToUtf8(it->second);
}

Text LogConfiguration::TextSetting(std::string_view name) const {
    auto it = m_texts.find(Fold(name));
    return it == m_texts.end() ? Text() : it->second;
}

bool LogConfiguration::NumberSetting(std::string_view name, uint32_t& out) const {
    auto it = m_numbers.find(Fold(name));
    if (it == m_numbers.end()) {
        return false;
    }
    out = it->second;
    return true;
}

int32_t LogConfiguration::ParseLevel(std::u16string_view text) {
    struct Name {
        const char16_t* name;
        int32_t level;
    };
    static constexpr Name kNames[] = {{u"debug", LEVEL_DEBUG},
                                      {u"info", LEVEL_INFO},
                                      {u"warning", LEVEL_WARNING},
                                      {u"error", LEVEL_ERROR},
                                      {u"fatal", LEVEL_FATAL}};
    for (const Name& n : kNames) {
        if (EqualsNoCase(text, n.name)) {
            return n.level;
        }
    }
    return LEVEL_DEBUG;
}

bool LogConfiguration::PatternMatches(std::string_view pattern, std::string_view category) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) {
        return pattern == category;
    }
    // This return also keeps star - 1 below from wrapping around, since size_t has no negative
    // values.
    if (star == 0) {
        return true;
    }
    // The character just before the "*" and everything after it are not compared; a shorter
    // category is compared whole, so it never equals the longer prefix.
    size_t n = star - 1;
    return category.size() >= n && pattern.substr(0, n) == category.substr(0, n);
}

bool LogConfiguration::Decide(std::string_view category) const {
    bool admitted = true;
    for (const std::string& p : m_exclude) {
        if (PatternMatches(p, category)) {
            admitted = false;
        }
    }
    // Include patterns only win back what an exclude pattern refused; alone they restrict nothing.
    // With exclude "*" and include "engine.*", "engine.sync" is admitted and "capman.proxy" stays
    // refused.
    if (!admitted) {
        for (const std::string& p : m_include) {
            if (PatternMatches(p, category)) {
                admitted = true;
            }
        }
    }
    return admitted;
}

bool LogConfiguration::IsCategoryAdmitted(std::string_view category) {
    {
        // The inner block must release this shared lock before the exclusive one is requested,
        // because a thread that waits for the mutex while holding it would block itself.
        std::shared_lock<std::shared_mutex> read(m_cacheLock);
        auto it = m_cache.find(category);
        if (it != m_cache.end()) {
            return it->second;
        }
    }
    bool admitted = Decide(category);
    std::unique_lock<std::shared_mutex> write(m_cacheLock);
    // Two threads may both miss and decide the same category; emplace keeps the first entry.
    m_cache.emplace(std::string(category), admitted);
    return admitted;
}

}  // namespace halyard::log
