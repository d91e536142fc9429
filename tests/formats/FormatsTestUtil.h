// Helpers of the format tests: reading values and comparing two items parameter by parameter.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Text.h"
#include "toolbox/XObject.h"

namespace halyard {

inline Text ValueOf(const CXObject& item, int32_t id, int32_t index = 0) {
    Text v;
    item.GetValue(id, v, index);
    return v;
}

inline Text AttributeOf(const CXObject& item, int32_t id, int32_t index = 0) {
    Text v, a;
    item.GetValue(id, v, a, index);
    return a;
}

// Same parameter ids, and per id the same values and attributes in the same order.
inline void ExpectSameParameters(const CXObject& expected, const CXObject& actual) {
    EXPECT_EQ(expected.GetParameterIds(), actual.GetParameterIds());
    for (int32_t id : expected.GetParameterIds()) {
        SCOPED_TRACE("parameter " + std::to_string(id) + " " + ToUtf8(GetParameterName(id)));
        std::vector<Text> a, b;
        expected.GetValues(id, a);
        actual.GetValues(id, b);
        std::vector<std::string> ua, ub;
        for (const Text& t : a)
            ua.push_back(ToUtf8(t));
        for (const Text& t : b)
            ub.push_back(ToUtf8(t));
        EXPECT_EQ(ua, ub);
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(ToUtf8(AttributeOf(expected, id, static_cast<int32_t>(i))),
                      ToUtf8(AttributeOf(actual, id, static_cast<int32_t>(i))))
                << "attribute " << i;
        }
    }
}

// The real-world corpus: $HALYARD_CORPUS_DIR, else <source>/../../shared/corpus. Empty when
// the folder is absent.
inline std::filesystem::path CorpusDir() {
    std::filesystem::path dir;
    if (const char* env = std::getenv("HALYARD_CORPUS_DIR")) {
        dir = env;
    } else if (const char* src = std::getenv("HALYARD_SOURCE_DIR")) {
        dir = std::filesystem::path(src) / ".." / ".." / "shared" / "corpus";
    }
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
        return {};
    }
    return std::filesystem::weakly_canonical(dir, ec);
}

// tests/formats/data.
inline std::filesystem::path DataDir() {
    const char* src = std::getenv("HALYARD_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") / "tests" / "formats" / "data";
}

}  // namespace halyard
