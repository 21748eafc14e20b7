#pragma once
// The commands the dispatcher hands the argument list to. Each returns the exit code and
// throws pipeline::UsageError (exit 2) or any other exception (exit 1).
#include <filesystem>
#include <string>
#include <vector>

namespace kr::app {

using Args = std::vector<std::string>;

int run(const Args& args);  // the dispatcher
int print_version(const Args& args);
int print_gpu_info();
int run_serve(const Args& args);
int run_transfer(const Args& args);
int run_meshmaps(const Args& args);
int run_normal_bake(const Args& args);

// Writes UTF-8 text to standard output and flushes it.
void write_console_utf8(const std::string& text);

// Writes a summary line and a line feed to the --report file through a temporary file and a
// rename, so a failure leaves any old report whole; kr::Error "cannot write the
// report file: " + path when that fails.
void write_report_file(const std::filesystem::path& path, const std::string& line);

}  // namespace kr::app
