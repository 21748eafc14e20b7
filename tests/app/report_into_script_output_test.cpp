// A report sent into the output of the script that runs korrin, by each name the stream has,
// however the script's output was opened: the file keeps what the script wrote before korrin,
// then the report once and whole, then what the script writes after it. Where the report could
// not keep its place (a file another process writes at a position of its own), it is refused
// before any work and the file holds the script's own lines alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/png.h"
#include "support/read_text.h"
#include "support/run_korrin.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using kr::test::quoted;

namespace {

const char* const kQuad = "o quad\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                          "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";

// How the script's output was opened by the shell that started it.
enum class Opened { truncated, appended, piped };

struct Command {
    const char* name;
    std::string words;   // the command's options, with DIR/ before the scene's files
    std::string output;  // the map it writes, in the scene's folder
    std::string head;    // how its summary line begins
};

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"korrin", "--low DIR/quad.obj --high DIR/quad.obj --size 4 --threads 2 --out-normal DIR/n.exr", "n.exr",
         "{\"korrin\":\"0.4.0\","},
        {"meshmaps", "meshmaps --low DIR/quad.obj --high DIR/quad.obj --size 4 --threads 2 --out-opacity DIR/o.exr",
         "o.exr", "{\"meshmaps\":{"},
        {"transfer",
         "transfer --mode uv2uv --target DIR/quad.obj --source-uvs DIR/quad.obj --size 4 --threads 2 "
         "--texture DIR/in.png --out DIR/t.png",
         "t.png", "{\"transfer\":{"},
    };
    return all;
}

struct ScriptRun {
    std::string file;  // the script's output file after the run
    std::string code;  // korrin's exit code, as the script saw it
    std::string err;   // korrin's standard error
    bool map_made = false;
};

// Runs a script that writes a line, runs the command with --report `target` (its standard
// output the script's own, or sent elsewhere), writes korrin's exit code aside and a last line.
ScriptRun run_script(const Command& command, const std::string& target, Opened opened, bool own_output_elsewhere) {
    const kr::test::TempFolder dir("korrin-report-into-script");
    std::ofstream(dir / "quad.obj") << kQuad;
    kr::tex::ImageData texture(4, 4, 3, kr::tex::ComponentType::u8);
    kr::png::write_file(dir / "in.png", texture.view());
    std::string words;
    for (size_t at = 0; at < command.words.size();) {
        size_t end = command.words.find(' ', at);
        if (end == std::string::npos) end = command.words.size();
        const std::string word = command.words.substr(at, end - at);
        if (at != 0) words += ' ';
        words += word.rfind("DIR/", 0) == 0 ? quoted(dir.path() / word.substr(4)) : word;
        at = end + 1;
    }
    // Sent elsewhere in a subshell: the script's own descriptors stay as they are while korrin
    // runs (a shell may move its own for a redirection written on the command).
    const std::string run_korrin = quoted(KORRIN_BINARY).append(" ").append(words).append(" --report ").append(target);
    std::ofstream(dir / "script.sh") << "echo first line\n"
                                     << (own_output_elsewhere ? "(exec >/dev/null; " + run_korrin + ")" : run_korrin)
                                     << " 2>" << quoted(dir / "err") << "\necho $? >" << quoted(dir / "code")
                                     << "\necho after\n";
    const std::string out = quoted(dir / "out.txt");
    if (opened == Opened::appended) std::ofstream(dir / "out.txt") << "earlier\n";
    const std::string script = "/bin/sh " + quoted(dir / "script.sh");
    const std::string line = opened == Opened::truncated ? script + " > " + out
                             : opened == Opened::appended ? script + " >> " + out
                                                          : script + " | cat > " + out;
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    ScriptRun run;
    run.file = kr::test::read_text(dir / "out.txt");
    run.code = kr::test::read_text(dir / "code");
    run.err = kr::test::read_text(dir / "err");
    run.map_made = fs::exists(dir / command.output);
    return run;
}

const char* name_of(Opened opened) {
    return opened == Opened::truncated ? "> file" : opened == Opened::appended ? ">> file" : "| cat > file";
}

// What the file held before korrin ran: "earlier" only where the script's output was appended to it.
std::string before(Opened opened) { return std::string(opened == Opened::appended ? "earlier\n" : "") + "first line\n"; }

// The file is `head` + `copies` times one summary line + "after\n", the line beginning as the
// command's summary does.
void expect_whole(const ScriptRun& run, const std::string& head, int copies, const Command& command) {
    EXPECT_EQ(run.code, "0\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.map_made);
    ASSERT_EQ(run.file.rfind(head, 0), 0u) << run.file;
    const size_t end = run.file.find('\n', head.size());
    ASSERT_NE(end, std::string::npos) << run.file;
    const std::string summary = run.file.substr(head.size(), end + 1 - head.size());
    EXPECT_EQ(summary.rfind(command.head, 0), 0u) << run.file;
    std::string expected = head;
    for (int i = 0; i < copies; ++i) expected += summary;
    EXPECT_EQ(run.file, expected + "after\n");
}

}  // namespace

// korrin's standard output is the script's: each name of the stream writes the report through
// it, so the file reads the script's line, the report, the summary line (the same line) and
// the script's last line.
TEST(ReportIntoScriptOutput, EveryNameOfTheStreamKeepsItsPlace) {
    const Command& korrin = commands()[0];
    for (const std::string target : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/proc/$$/fd/1"}) {
        for (const Opened opened : {Opened::truncated, Opened::appended, Opened::piped}) {
            SCOPED_TRACE(target + ", script output " + name_of(opened));
            expect_whole(run_script(korrin, target, opened, false), before(opened), 2, korrin);
        }
    }
}

// The script's own stream, named by its number, while korrin's standard output goes elsewhere:
// an appended file and a pipe take the report after what they hold, with the script's next
// line after it; a file the script writes at its own position (opened with >) would have the
// script's next line land on the report, so the report is refused before any work, and the
// file holds the script's lines alone. Every command writes its report alike.
TEST(ReportIntoScriptOutput, AScriptsStreamByItsNumberIsWrittenOnlyWhereTheReportKeepsItsPlace) {
    for (const Command& command : commands()) {
        for (const Opened opened : {Opened::truncated, Opened::appended, Opened::piped}) {
            SCOPED_TRACE(std::string(command.name) + ", script output " + name_of(opened));
            const ScriptRun run = run_script(command, "/proc/$$/fd/1", opened, true);
            if (opened != Opened::truncated) {
                expect_whole(run, before(opened), 1, command);
                continue;
            }
            EXPECT_EQ(run.code, "1\n");
            EXPECT_EQ(run.file, "first line\nafter\n");
            EXPECT_FALSE(run.map_made);
            const std::string reason = " writes a file at a position of its own, where its next write would land "
                                       "on what korrin writes; have that process open the file for appending (>>), "
                                       "or leave korrin's standard output on that file\n";
            ASSERT_EQ(run.err.rfind("korrin: cannot write the report file: /proc/", 0), 0u) << run.err;
            const std::string pid = run.err.substr(44, run.err.find('/', 44) - 44);
            EXPECT_EQ(run.err, "korrin: cannot write the report file: /proc/" + pid + "/fd/1: descriptor 1 of process " +
                                   pid + reason);
        }
    }
    // The same run with the script's output as korrin's own: the report goes through that
    // stream, then the summary line, then the script's last line.
    for (const Command& command : commands()) {
        SCOPED_TRACE(std::string(command.name) + ", korrin's output the script's");
        expect_whole(run_script(command, "/proc/$$/fd/1", Opened::truncated, false), "first line\n", 2, command);
    }
}
