/*
 * Checks how the words of a `korrin serve` command line become options, by calling the parser
 * directly, so no service is started. Argument lists go through parse_serve_options, which either
 * throws a UsageError with an exact message or returns the options. The later tests call the
 * functions that turn raw settings into thread counts, a cache size in bytes and a default cache
 * folder. Limits are tested from both sides: the largest accepted values in one test, one past
 * them in another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "service/serve_options.h"
#include "support/scoped_env.h"

using kr::service::parse_serve_options;
using Args = std::vector<std::string>;

namespace {

// Puts the program name and "serve" in front, since the parser wants "serve" as the first
// argument. Rows that test that rule build their list by hand.
Args serve_args(std::initializer_list<std::string> more) {
    Args args{"korrin", "serve"};
    args.insert(args.end(), more);
    return args;
}

}  // namespace

TEST(ServeOptions, Refusals) {
    struct Row {
        Args args;
        std::string message;
    };
    // Ends the message for an unknown option, so a new option changes this text too.
    const std::string list =
        " (korrin serve takes only --parent-pid, --threads, --load-threads, --cache-dir, --cache-max-mb and "
        "--memory-budget-mb)";
    // An option takes the next word as its value even when that word looks like an option, so
    // "--threads --help" is a bad value and not a call for help. Words are read in order:
    // "--threads 0" is refused before the "--help" behind it is seen. 4294967296 is one more than
    // 32 bits hold. The path with a NUL is given its length, 3, because a string built from the
    // bare literal would stop after "a".
    const std::vector<Row> rows = {
        {{"korrin"}, "serve must be the first argument"},
        {{"korrin", "bake", "serve"}, "serve must be the first argument"},
        {serve_args({}), "korrin serve needs --parent-pid <pid>"},
        {serve_args({"--threads", "2"}), "korrin serve needs --parent-pid <pid>"},
        {serve_args({"--parent-pid", "00"}), "invalid value for --parent-pid: '0'"},
        {serve_args({"--parent-pid", "4294967296"}), "invalid value for --parent-pid: '4294967296'"},
        {serve_args({"--parent-pid", "+5"}), "invalid value for --parent-pid: '+5'"},
        {serve_args({"--parent-pid", " 5"}), "invalid value for --parent-pid: ' 5'"},
        {serve_args({"--parent-pid", "0x10"}), "invalid value for --parent-pid: '0x10'"},
        {serve_args({"--parent-pid", "99999999999999999999999"}), "invalid value for --parent-pid: '99999999999999999999999'"},
        {serve_args({"--parent-pid", ""}), "invalid value for --parent-pid: ''"},
        {serve_args({"--parent-pid", "5", "--threads", "4097"}), "invalid value for --threads: '4097'"},
        {serve_args({"--parent-pid", "5", "--threads", "0"}), "--threads must be at least 1"},
        {serve_args({"--parent-pid", "5", "--load-threads", "0"}), "--load-threads must be at least 1"},
        {serve_args({"--parent-pid", "5", "--cache-max-mb", "0"}), "--cache-max-mb must be at least 1"},
        {serve_args({"--parent-pid", "5", "--memory-budget-mb", "1073741825"}),
         "invalid value for --memory-budget-mb: '1073741825'"},
        {serve_args({"--parent-pid", "5", "--threads", "--threads", "2"}), "invalid value for --threads: '--threads'"},
        {serve_args({"--parent-pid", "5", "--threads"}), "missing value for --threads"},
        {serve_args({"--parent-pid", "5", "--verbose"}), "unknown serve option --verbose" + list},
        {serve_args({"--threads", "0", "--help"}), "--threads must be at least 1"},  // read in order
        {serve_args({"--parent-pid", "5", "--threads", "--help"}), "invalid value for --threads: '--help'"},
        {serve_args({"--parent-pid", "5", "--cache-dir", std::string("a\0b", 3)}), "a path holds a NUL character"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        try {
            parse_serve_options(row.args);
            // Reached only when nothing was thrown; without it an accepted row would pass
            // unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const kr::pipeline::UsageError& e) {
            EXPECT_EQ(e.what(), row.message);
        }
    }
}

// A repeated option keeps its last value: --threads 4096 is valid, then 3 replaces it. A memory
// budget of 0 is accepted, unlike 0 threads.
TEST(ServeOptions, ValuesAndRepeats) {
    const auto o = parse_serve_options(serve_args({"--parent-pid", "4294967295", "--threads", "4096", "--threads", "3",
                                                   "--load-threads", "64", "--memory-budget-mb", "0", "--cache-max-mb",
                                                   "1073741824", "--cache-dir", "/tmp/c"}));
    EXPECT_EQ(o.parent_pid, 4294967295u);
    EXPECT_EQ(o.threads, 3);
    EXPECT_EQ(o.load_threads, 64);
    EXPECT_EQ(o.memory_budget_mb, 0u);
    EXPECT_EQ(o.cache_max_mb, 1073741824u);
    EXPECT_EQ(o.cache_dir, "/tmp/c");
    EXPECT_FALSE(o.fast_exit);
    EXPECT_TRUE(parse_serve_options(serve_args({"--cache-dir", "", "--parent-pid", "7"})).cache_dir.empty());
}

// --help in place of an option asks for the usage alone: no --parent-pid is needed and the
// words after it are not read.
TEST(ServeOptions, HelpStartsNothing) {
    // The last list holds a zero count and an unknown option, each refused elsewhere, so it passes
    // only if reading stops at --help.
    for (const Args& args : {serve_args({"--help"}), serve_args({"-h"}), serve_args({"--parent-pid", "5", "--help"}),
                             serve_args({"--help", "--threads", "0", "--verbose"})}) {
        EXPECT_TRUE(parse_serve_options(args).help) << args.back();
    }
    EXPECT_FALSE(parse_serve_options(serve_args({"--parent-pid", "5"})).help);
    // rfind from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(kr::service::serve_usage_text().rfind("korrin serve - ", 0), 0u);
}

TEST(ServeOptions, ResolvedCounts) {
    using kr::service::resolve_load_threads;
    using kr::service::resolve_service_threads;
    // A count given is kept. A 0 means two fewer than the second argument but at least one: 16
    // gives 14, while 3, 2 and 0 give 1.
    EXPECT_EQ(resolve_service_threads(3, 64), 3);
    EXPECT_EQ(resolve_service_threads(0, 16), 14);
    EXPECT_EQ(resolve_service_threads(0, 4), 2);
    EXPECT_EQ(resolve_service_threads(0, 3), 1);
    EXPECT_EQ(resolve_service_threads(0, 2), 1);
    EXPECT_EQ(resolve_service_threads(0, 0), 1);
    // Load threads never exceed the service's: 64 is cut to 8, and 0 takes all 5.
    EXPECT_EQ(resolve_load_threads(64, 8), 8);
    EXPECT_EQ(resolve_load_threads(2, resolve_service_threads(0, 16)), 2);
    EXPECT_EQ(resolve_load_threads(0, 5), 5);
    // 0 selects 8 GiB; other values count units of 1048576 bytes.
    EXPECT_EQ(kr::service::mesh_cache_cap_bytes(0), 8589934592u);
    EXPECT_EQ(kr::service::mesh_cache_cap_bytes(3), 3u * 1048576u);
}

TEST(ServeOptions, DefaultCacheFolder) {
    struct Row {
        const char* xdg;
        const char* home;
        std::string folder;
    };
    // An empty, null or relative XDG_CACHE_HOME gives way to HOME, and with neither usable the
    // folder is empty.
    for (const Row& row : {Row{"/x/cache", "/home/u", "/x/cache/korrin/mesh-cache"},
                           Row{"", "/home/u", "/home/u/.cache/korrin/mesh-cache"},
                           Row{nullptr, "/home/u", "/home/u/.cache/korrin/mesh-cache"},
                           Row{"relative", "/home/u", "/home/u/.cache/korrin/mesh-cache"},
                           Row{nullptr, "", ""}, Row{nullptr, nullptr, ""}}) {
        // Both variables are set for every row, so no result depends on the machine's own
        // environment.
        kr::test::ScopedEnv env;
        env.set("XDG_CACHE_HOME", row.xdg);
        env.set("HOME", row.home);
        EXPECT_EQ(kr::service::default_cache_dir().string(), row.folder);
    }
}
