// The areas of src/ form floors: a file includes headers of its own area and of areas on lower
// floors only. Two areas on one floor do not include each other. A sub-folder holding sources
// is an area of its own (meshmaps/job sits above meshmaps). This reads every #include "area/..."
// under src/ and names the file and line of each one that reaches up or sideways.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Floor {
    const char* area;
    int floor;
};

// Lowest first. Areas named here before they exist keep their place for the code to come.
constexpr Floor kFloors[] = {
    {"platform", 0},     {"core", 1},          {"mesh", 2},      {"image", 2},
    {"bake", 3},         {"gpu", 4},           {"pipeline", 5},  {"meshmaps", 6},
    {"meshmaps/gpu", 7}, {"meshmaps/job", 8},  {"transfer", 9},  {"service", 10},
    {"app", 11},
};

std::optional<int> floor_of(const std::string& area) {
    for (const Floor& f : kFloors) {
        if (area == f.area) return f.floor;
    }
    return std::nullopt;
}

// The area a folder below src/ belongs to: the longest listed area that is the folder itself or
// one of its parents ("gpu/shaders" belongs to "gpu"); empty when none is.
std::string area_of_folder(const std::string& folder) {
    std::string best;
    for (const Floor& f : kFloors) {
        const std::string area = f.area;
        const bool inside = folder == area || folder.starts_with(area + "/");
        if (inside && area.size() > best.size()) best = area;
    }
    return best;
}

bool is_source(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".h" || ext == ".cpp";
}

struct Include {
    std::string file;  // relative to src/
    int line;
    std::string target;
};

std::vector<Include> quoted_includes(const fs::path& src) {
    static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<Include> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file() || !is_source(entry.path())) continue;
        std::ifstream in(entry.path());
        std::string text;
        int line = 0;
        while (std::getline(in, text)) {
            ++line;
            std::smatch m;
            if (std::regex_search(text, m, kInclude)) {
                found.push_back({fs::relative(entry.path(), src).generic_string(), line, m[1].str()});
            }
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Include& a, const Include& b) { return std::tie(a.file, a.line) < std::tie(b.file, b.line); });
    return found;
}

// The problems of one include, or empty. Includes whose first folder is not a folder of src/
// (generated shader words, system headers in quotes) are not the areas' business.
std::string check(const fs::path& src, const Include& inc) {
    const std::string target_folder = fs::path(inc.target).parent_path().generic_string();
    if (target_folder.empty()) return {};
    const std::string top = target_folder.substr(0, target_folder.find('/'));
    if (!fs::is_directory(src / top)) return {};
    const std::string from = area_of_folder(fs::path(inc.file).parent_path().generic_string());
    const std::string to = area_of_folder(target_folder);
    if (from.empty()) return "src/" + inc.file + " is in no area of the order";
    if (to.empty()) return inc.target + " is in no area of the order";
    if (from == to) return {};
    if (*floor_of(to) < *floor_of(from)) return {};
    return "area " + from + " includes " + inc.target + " of area " + to + ", which is not below it";
}

fs::path source_root() { return fs::path(KORRIN_SOURCE_DIR) / "src"; }

TEST(IncludeOrder, EveryAreaIncludesOnlyAreasBelowIt) {
    const fs::path src = source_root();
    const std::vector<Include> includes = quoted_includes(src);
    ASSERT_FALSE(includes.empty()) << "no includes found under " << src;
    for (const Include& inc : includes) {
        const std::string problem = check(src, inc);
        if (!problem.empty()) ADD_FAILURE() << "src/" << inc.file << ":" << inc.line << ": " << problem;
    }
}

// A folder of sources missing from the order would be read as part of its parent, and an
// include from the parent into it would pass unseen.
TEST(IncludeOrder, EveryFolderOfSourcesHasItsPlace) {
    const fs::path src = source_root();
    std::set<std::string> folders;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
        if (entry.is_regular_file() && is_source(entry.path()) && entry.path().parent_path() != src) {
            folders.insert(fs::relative(entry.path().parent_path(), src).generic_string());
        }
    }
    ASSERT_FALSE(folders.empty());
    for (const std::string& folder : folders) {
        EXPECT_TRUE(floor_of(folder).has_value()) << "src/" << folder << " holds sources but has no floor";
    }
}

// The check itself: an include up a floor, one sideways and one into a sub-area from its parent
// are caught; the same area, lower floors and non-area includes pass.
TEST(IncludeOrder, CheckTellsUpFromDown) {
    const fs::path src = source_root();
    struct Case {
        const char* file;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"bake/cpu_bake.cpp", "bake/tracer.h", true},
        {"gpu/vulkan_tracer.cpp", "bake/tracer.h", true},
        {"meshmaps/job/job_runner.cpp", "meshmaps/bake_mesh_maps.h", true},
        {"gpu/shaders/x.cpp", "core/error.h", true},
        {"gpu/ray_batch.cpp", "shaders/trace_fp32.h", true},
        {"bake/cpu_bake.cpp", "gpu/vk_context.h", false},
        {"image/png.cpp", "mesh/mesh.h", false},
        {"meshmaps/bake_mesh_maps.cpp", "meshmaps/job/job.h", false},
        {"meshmaps/job/job_runner.cpp", "transfer/job.h", false},
    };
    for (const Case& c : cases) {
        const bool allowed = check(src, {c.file, 1, c.target}).empty();
        EXPECT_EQ(allowed, c.allowed) << c.file << " including " << c.target;
    }
}

}  // namespace
