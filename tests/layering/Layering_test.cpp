// The folders of src/ form one stack: the README's "Folder order:" line lists them lowest first,
// and a file includes only headers of its own folder and of folders before its own in that line.
// The check reads every quoted #include under src/ and names the file and line of each one that
// reaches a folder above the includer's, or a folder the line does not list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folder names of the first line of the README that starts with "Folder order:", in order.
// Empty when there is no such line.
std::vector<std::string> ReadFolderOrder(const fs::path& readme) {
    std::ifstream in(readme);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Folder order:", 0) != 0) {
            continue;
        }
        std::vector<std::string> order;
        static const std::regex name("`([A-Za-z0-9_-]+)`");
        for (std::sregex_iterator it(line.begin(), line.end(), name), end; it != end; ++it) {
            order.push_back((*it)[1].str());
        }
        return order;
    }
    return {};
}

// One text per offending include: "src/<path>:<line>: ..." with the reason.
std::vector<std::string> CheckIncludes(const fs::path& root, const std::vector<std::string>& order) {
    std::map<std::string, size_t> rank;
    for (size_t i = 0; i < order.size(); ++i) {
        rank.emplace(order[i], i);
    }
    static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> problems;
    const fs::path src = root / "src";
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const fs::path relative = fs::relative(file, src);
        const std::string where = "src/" + relative.generic_string();
        if (relative.begin() == relative.end() || std::next(relative.begin()) == relative.end()) {
            problems.push_back(where + ": a file directly in src/ belongs to no folder");
            continue;
        }
        const std::string own = relative.begin()->string();
        const auto ownRank = rank.find(own);
        if (ownRank == rank.end()) {
            problems.push_back(where + ": folder '" + own + "' is not in the folder order");
            continue;
        }
        std::ifstream in(file);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) {
                continue;
            }
            const std::string target = match[1].str();
            const size_t slash = target.find('/');
            if (slash == std::string::npos) {
                continue;  // a header beside the includer
            }
            const std::string folder = target.substr(0, slash);
            const auto targetRank = rank.find(folder);
            const std::string at = where + ":" + std::to_string(number) + ": includes \"" +
                                   target + "\"";
            if (targetRank == rank.end()) {
                problems.push_back(at + " of folder '" + folder +
                                   "', which is not in the folder order");
            } else if (targetRank->second > ownRank->second) {
                problems.push_back(at + " of folder '" + folder + "', which is above '" + own +
                                   "'");
            }
        }
    }
    return problems;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::ostringstream out;
    for (const std::string& line : lines) {
        out << line << "\n";
    }
    return out.str();
}

TEST(Layering, EveryIncludeUnderSrcReachesOnlyItsOwnOrALowerFolder) {
    const char* sourceDir = std::getenv("HALYARD_SOURCE_DIR");
    ASSERT_NE(sourceDir, nullptr) << "HALYARD_SOURCE_DIR is not set";
    const fs::path root(sourceDir);
    const std::vector<std::string> order = ReadFolderOrder(root / "README.md");
    ASSERT_FALSE(order.empty()) << "README.md has no 'Folder order:' line";
    // Every folder of src/ is in the order (a folder that is not would be reported per file).
    const std::vector<std::string> problems = CheckIncludes(root, order);
    EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// A small tree of its own per case: the README's order, and files with their text.
class LayeringFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halyard-layering-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    void Write(const std::string& relative, const std::string& text) const {
        fs::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative) << text;
    }
    fs::path m_root;
};

struct TreeCase {
    const char* name;
    const char* file;
    const char* text;
    // The problem texts expected, in order; none when the tree is sound.
    std::vector<std::string> problems;
};

TEST_F(LayeringFixture, UpwardAndUnknownIncludesAreNamedWithFileAndLine) {
    const std::vector<TreeCase> cases = {
        {"downward include", "src/mid/B.cpp", "#include \"low/A.h\"\n", {}},
        {"own folder, with and without path", "src/mid/B.cpp",
         "#include \"mid/B.h\"\n#include \"B.h\"\n", {}},
        {"angle brackets are not ours", "src/low/A.cpp", "#include <high/Lib.h>\n", {}},
        {"upward include", "src/low/A.cpp",
         "// a comment\n#include <vector>\n\n#include \"high/C.h\"\n",
         {"src/low/A.cpp:4: includes \"high/C.h\" of folder 'high', which is above 'low'"}},
        {"upward by one, spaced directive", "src/mid/B.h", "  #  include \"high/C.h\"\n",
         {"src/mid/B.h:1: includes \"high/C.h\" of folder 'high', which is above 'mid'"}},
        {"folder missing from the order", "src/low/A.cpp", "#include \"other/D.h\"\n",
         {"src/low/A.cpp:1: includes \"other/D.h\" of folder 'other', which is not in the "
          "folder order"}},
        {"includer's folder missing from the order", "src/extra/E.cpp", "#include \"low/A.h\"\n",
         {"src/extra/E.cpp: folder 'extra' is not in the folder order"}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        Write("README.md", "# Tree\n\nFolder order: `low` < `mid` < `high`\n");
        Write("src/low/A.h", "#pragma once\n");
        Write("src/high/C.h", "#pragma once\n#include \"mid/B.h\"\n#include \"low/A.h\"\n");
        Write(c.file, c.text);
        const std::vector<std::string> order = ReadFolderOrder(m_root / "README.md");
        ASSERT_EQ(order, (std::vector<std::string>{"low", "mid", "high"}));
        EXPECT_EQ(CheckIncludes(m_root, order), c.problems);
    }
}

TEST_F(LayeringFixture, AReadmeWithoutTheOrderLineGivesNoOrder) {
    Write("README.md", "# Tree\n\nThe folder order: `low` < `high` (not at the start of a line)\n");
    EXPECT_TRUE(ReadFolderOrder(m_root / "README.md").empty());
}

}  // namespace
