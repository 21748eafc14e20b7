#pragma once
// Everything one Normal bake is asked for, filled from the command line or from the settings
// list of a service bake request. Both go through one parser with one set of messages; every
// mistake is a pipeline::UsageError.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bake/normal_bake_settings.h"
#include "image/padding.h"

namespace kr::pipeline {

struct Options {
    std::filesystem::path low;
    std::filesystem::path high;
    std::filesystem::path out_normal;   // EXR, or a 16-bit PNG when it ends in ".png"
    std::filesystem::path out_opacity;  // empty: none
    std::filesystem::path report;       // a file that also receives the summary line
    std::filesystem::path cache_dir;    // empty: no mesh cache
    NormalBakeSettings settings;
    int32_t dilation = 32;
    PaddingMode padding = static_cast<PaddingMode>(0);  // ring
    double padding_color[4] = {32768, 32768, 65535, 0};
    bool match_names = false;
    bool match_objects = false;  // with name matching: the low mesh's blocks name its objects
    std::string low_suffix = "_low";
    std::string high_suffix = "_high";
    uint32_t quads = 0;
    std::string backend = "cpu";
    std::string gpu_pipeline = "resident";
    bool gpu_pipeline_given = false;
    std::string gpu_precision = "fp32-resolve";
    bool gpu_precision_given = false;
    double gpu_band_pause_ms = 0;
    uint32_t gpu_band_growth = 0;
    double gpu_band_ms = 8;
    uint64_t memory_budget_mb = 0;
    bool memory_budget_given = false;
    bool progress = false;
    std::filesystem::path preview;
    int32_t preview_size = 0;
    bool help = false;
};

// Resets `options` and reads words[first...]. `command_line` false is the service's
// settings-only form, which refuses the options that name files or concern the console.
Options& parse_options(Options& options, const std::vector<std::string>& words, size_t first, bool command_line);
// From word 1 (word 0 is the program path).
Options parse_command_line(const std::vector<std::string>& words);
// A service bake request's settings list, from word 0.
Options parse_settings(const std::vector<std::string>& words);

// The text --help prints; it ends with a line feed.
const std::string& usage_text();

}  // namespace kr::pipeline
