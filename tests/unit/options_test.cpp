// Start options: order of appearance decides, and the idle-limit rules.
#include "core/options.h"
#include <gtest/gtest.h>
#include <vector>

namespace {
// Each run feeds one argument list to parse_start_options and keeps the filled session and the
// logged lines for the checks. The session is new for each run, so an option left out shows its
// default, such as 900 for the idle limit.
struct run {
    kv_core_session c;
    std::vector<std::string> log;
    explicit run(std::vector<std::string> args)
    {
        // Inserted before the pointers are taken, because the insert moves the strings. As in
        // main, slot 0 is a program name and a null ends argv without being counted.
        args.insert(args.begin(), "korvud");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        parse_start_options(static_cast<int>(args.size()), argv.data(), c,
                            [this](const std::string &l) { log.push_back(l); });
    }
};
} // namespace

TEST(StartOptions, IdleLimitRules)
{
    // A later -t raises the maximum (300 to 600), while a later -T pulls the other two down (600
    // to 300).
    struct row { std::vector<std::string> args; int idle, def, max; };
    const row rows[] = {
        {{}, 900, 900, 7200},
        {{"-t", "600", "-T", "300"}, 300, 300, 300},
        {{"-T", "300", "-t", "600"}, 600, 600, 600},
        {{"-t", "10000"}, 10000, 10000, 10000},
        {{"-T", "1000"}, 900, 900, 1000},
    };
    for (const row &r : rows) {
        run o(r.args);
        EXPECT_EQ(o.c.idle_limit, r.idle);
        EXPECT_EQ(o.c.default_idle_limit, r.def);
        EXPECT_EQ(o.c.max_idle_limit, r.max);
    }
}

TEST(StartOptions, FlagsAndLaterOverrides)
{
    run o({"-b", "-B", "-x", "-X", "-l", "-L", "-i", "-o", "-I", "-e", "-d", "-n", "3", "-r", "/a", "-r", "/b",
           "-s", "/s.bin"});
    EXPECT_EQ(o.c.bouncer_mode, 2);
    EXPECT_EQ(o.c.hide_identity, 2);
    EXPECT_EQ(o.c.event_level, 2);
    EXPECT_TRUE(o.c.log_uploads && o.c.log_downloads && o.c.no_ident && o.c.week_starts_monday && o.c.debug);
    EXPECT_EQ(o.c.dns_retries, 3);
    EXPECT_EQ(o.c.config_path, "/b");
    EXPECT_EQ(o.c.strings_path, "/s.bin");
    EXPECT_TRUE(o.log.empty());
}

TEST(StartOptions, UnknownAndMissingArguments)
{
    // -z must not consume the next word, or -l would be lost. -t stands last so that no value
    // follows it.
    run o({"-u", "whatever", "-z", "-l", "-t"});
    ASSERT_EQ(o.log.size(), 3u);
    EXPECT_EQ(o.log[0], "unknown option -u ignored");
    EXPECT_EQ(o.log[1], "unknown option -z ignored");
    EXPECT_EQ(o.log[2], "option -t requires an argument");
    EXPECT_EQ(o.c.event_level, 1);      // -u consumed "whatever", -l still seen
    EXPECT_EQ(o.c.idle_limit, 900);
}
