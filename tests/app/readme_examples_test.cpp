// The README's examples are what a newcomer runs first, on a fresh clone. Each indented line of it
// that starts korrin runs here as written, through the shell, in a folder that holds only the
// bundled samples and the built program at build/korrin, as a clone does once it is built: it
// must end with its summary line, without a word on standard error (korrin warns there about maps
// that came out empty or mostly made up), and write every map it names. The example exchange of
// `korrin serve` goes to the service the README's own line starts, and its replies must be the
// README's. So a sample, option, output or reply the README shows cannot drift from korrin.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/last_json_line.h"
#include "support/read_text.h"
#include "support/temp_path.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> found;
    for (std::string w; in >> w;) found.push_back(w);
    return found;
}

// The README's code lines: those of its indented blocks, without the indent.
std::vector<std::string> code_lines() {
    std::istringstream in(kr::test::read_text(fs::path(KORRIN_SOURCE_DIR) / "README.md"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("    ", 0) == 0 && line.find_first_not_of(' ') != std::string::npos)
            lines.push_back(line.substr(4));
    return lines;
}

// A code line that runs korrin, by whatever path: the README's examples say `build/korrin`, and
// a bare `korrin` is not on a newcomer's path, so such a line must fail here as it fails there.
bool runs_korrin(const std::string& line) {
    const std::vector<std::string> w = words(line);
    return !w.empty() && (w[0] == "korrin" || (w[0].size() > 7 && w[0].compare(w[0].size() - 7, 7, "/korrin") == 0));
}

bool runs_serve(const std::string& line) {
    const std::vector<std::string> w = words(line);
    return runs_korrin(line) && w.size() > 1 && w[1] == "serve";
}

// A folder as a fresh clone gives it, once built: the samples, and the program at build/korrin.
struct Clone {
    kr::test::TempFolder folder{"korrin_readme_examples"};

    Clone() {
        fs::copy(fs::path(KORRIN_SOURCE_DIR) / "samples", folder / "samples");
        fs::create_directories(folder / "build");
        fs::create_symlink(KORRIN_BINARY, folder / "build/korrin");
    }

    // `line` through a shell of its own in the folder (whose complaints, a line it cannot read
    // included, are the line's standard error), its standard input read from `input`.
    Outcome run(const std::string& line, const std::string& input = "") const {
        const fs::path in = folder / "stdin.txt", err = folder / "stderr.txt";
        std::ofstream(in, std::ios::binary) << input;
        const std::string cmd = "cd '" + folder.path().string() + "' && /bin/sh -c '" +
                                std::regex_replace(line, std::regex("'"), "'\\''") + "' <'" + in.string() + "' 2>'" +
                                err.string() + "'";
        Outcome r;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return r;
        std::array<char, 4096> buf;
        for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
        const int status = pclose(p);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = kr::test::read_text(err);
        fs::remove(in);
        fs::remove(err);
        return r;
    }
};

// The paths that follow the line's output options (--out, --out-normal, --out-ao, ...).
std::vector<std::string> outputs(const std::string& line) {
    const std::vector<std::string> w = words(line);
    std::vector<std::string> found;
    for (size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == "--out" || w[i].rfind("--out-", 0) == 0) found.push_back(w[i + 1]);
    return found;
}

// What a hello reply holds of this machine (its process, threads and GPU) read as placeholders.
std::string machine_neutral(const std::string& reply) {
    std::string s = std::regex_replace(reply, std::regex(R"re("(pid|threads)":[0-9]+)re"), "\"$1\":N");
    s = std::regex_replace(s, std::regex(R"re("(available|resident)":(true|false))re"), "\"$1\":B");
    return std::regex_replace(s, std::regex(R"re("name":"[^"]*")re"), "\"name\":S");
}

TEST(ReadmeExamples, EachCommandRunsAsWrittenOnTheSamplesAndWritesItsMapsWithoutAWarning) {
    std::vector<std::string> commands;
    for (const std::string& line : code_lines())
        if (runs_korrin(line) && !runs_serve(line)) commands.push_back(line);
    // One example of each command at least, so a README rewritten past this reader fails here
    // rather than passing with nothing run.
    for (const char* command : {"--", "meshmaps", "transfer"}) {
        bool shown = false;
        for (const std::string& line : commands) {
            const std::vector<std::string> w = words(line);
            shown = shown || (w.size() > 1 && w[1].rfind(command, 0) == 0);
        }
        EXPECT_TRUE(shown) << "the README shows no example of `korrin " << command << "`";
    }
    const Clone clone;
    for (const std::string& line : commands) {
        SCOPED_TRACE(line);
        const Outcome r = clone.run(line);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NO_THROW(kr::test::last_json_line(r.out)) << r.out;
        EXPECT_FALSE(outputs(line).empty()) << "the example names no map";
        for (const std::string& out : outputs(line)) {
            const fs::path map = clone.folder / out;
            EXPECT_TRUE(fs::is_regular_file(map) && fs::file_size(map) > 0) << out << " was not written";
        }
    }
}

TEST(ReadmeExamples, TheServiceAnswersTheExampleExchangeAsShown) {
    std::string serve, requests;
    std::vector<std::string> replies;
    for (const std::string& line : code_lines()) {
        if (runs_serve(line)) serve = line;
        if (line.rfind("> ", 0) == 0) requests += line.substr(2) + "\n";
        if (line.rfind("< ", 0) == 0) replies.push_back(line.substr(2));
    }
    ASSERT_FALSE(serve.empty()) << "the README shows no line that starts `korrin serve`";
    ASSERT_FALSE(replies.empty()) << "the README shows no example exchange";
    const Clone clone;
    const Outcome r = clone.run(serve, requests);
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream out(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(out, line);) got.push_back(line);
    ASSERT_EQ(got.size(), replies.size()) << r.out;
    for (size_t i = 0; i < replies.size(); ++i) {
        // A reply the README shortens ends in "...}": the reply must begin as shown.
        const std::string& shown = replies[i];
        const bool shortened = shown.size() >= 4 && shown.compare(shown.size() - 4, 4, "...}") == 0;
        const std::string expected = machine_neutral(shortened ? shown.substr(0, shown.size() - 4) : shown);
        const std::string actual = machine_neutral(got[i]);
        if (shortened)
            EXPECT_EQ(actual.substr(0, expected.size()), expected) << got[i];
        else
            EXPECT_EQ(actual, expected);
    }
}

}  // namespace
