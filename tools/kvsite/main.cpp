// Entry of the kvsite tool: the command table, global options, dispatch and
// "kvsite help".
#include "kvsite.h"
#include "core/session.h"
#include "version.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Process-wide state of the tool: registrars fill commands before main runs, and main sets
// config_path before it dispatches, so a command can rely on both.
struct kvsite_state {
    std::vector<kvsite_command> commands; // kept sorted by name
    std::string config_path;
};

// Built on first use: registrars run during static initialisation, in an
// order across files that nobody controls.
kvsite_state &state()
{
    static kvsite_state s;
    return s;
}

void print_overview(FILE *out)
{
    std::fprintf(out, "usage: kvsite [-r CONF] COMMAND [ARGS...]\n\n"
                      "  -r CONF   site configuration (default: $KORVUD_CONF or /etc/korvud.conf)\n\n"
                      "commands:\n");
    for (const kvsite_command &c : kvsite_commands())
        std::fprintf(out, "  %-10s %s\n", c.name, c.help);
    std::fprintf(out, "\n\"kvsite help COMMAND\" shows the arguments of one command.\n");
}

// Without an argument this prints the same list as -h; with one it looks the name up as main does,
// and an unknown name gives the usage status 2.
int run_help(int argc, char **argv)
{
    if (argc < 2) {
        print_overview(stdout);
        return 0;
    }
    const kvsite_command *c = kvsite_find(argv[1]);
    if (!c) {
        kvsite_error("no such command: %s", argv[1]);
        return 2;
    }
    std::printf("usage: kvsite %s%s%s\n%s\n", c->name, *c->usage ? " " : "", c->usage, c->help);
    return 0;
}

} // namespace

KVSITE_COMMAND(help, "help", "[COMMAND]", "list the commands, or show how to use one", run_help);

// Inserts at the sorted position, so the table needs no sorting later. The insert may move the
// elements, so pointers from kvsite_find hold only once registration is over. Only the struct is
// copied: its strings must outlive the table, as literals do.
kvsite_registrar::kvsite_registrar(const kvsite_command &command)
{
    std::vector<kvsite_command> &t = state().commands;
    auto at = std::lower_bound(t.begin(), t.end(), command, [](const kvsite_command &a, const kvsite_command &b) {
        return std::strcmp(a.name, b.name) < 0;
    });
    t.insert(at, command);
}

const std::vector<kvsite_command> &kvsite_commands() { return state().commands; }

// Returns a pointer into the table itself, not a copy; nullptr when no command has exactly this
// name.
const kvsite_command *kvsite_find(const char *name)
{
    for (const kvsite_command &c : kvsite_commands())
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

int kvsite_usage(const kvsite_command &command)
{
    std::fprintf(stderr, "usage: kvsite %s%s%s\n", command.name, *command.usage ? " " : "", command.usage);
    return 2;
}

// For a command that knows only its own name. The fallback prints the bare name when it is not in
// the table, so the caller gets status 2 either way.
int kvsite_usage(const char *name)
{
    const kvsite_command *c = kvsite_find(name);
    if (c) return kvsite_usage(*c);
    std::fprintf(stderr, "usage: kvsite %s\n", name);
    return 2;
}

void kvsite_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fputs("kvsite: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

const std::string &kvsite_config_path() { return state().config_path; }

// A tool runs no session: the end of one has no logout steps.
void session_cleanup(int) {}

int main(int argc, char **argv)
{
    const char *env = std::getenv("KORVUD_CONF");
    // An empty KORVUD_CONF counts as unset. A later -r overrides either value.
    state().config_path = env && *env ? env : "/etc/korvud.conf";

    int i = 1;
    // Stops at the first word without a leading dash, so options after the command name are left
    // to the command. In "kvsite -r a.conf who --json", i ends at 3 and the command gets argc 2
    // with argv[0] "who".
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *opt = argv[i];
        if (std::strcmp(opt, "-r") == 0) {
            if (i + 1 >= argc) {
                kvsite_error("option -r needs a configuration path");
                return 2;
            }
            // The extra increment steps over the path, which would otherwise be taken for the
            // command name. With several -r options the last one wins.
            state().config_path = argv[++i];
        } else if (std::strcmp(opt, "-h") == 0 || std::strcmp(opt, "--help") == 0) {
            print_overview(stdout);
            return 0;
        } else if (std::strcmp(opt, "--version") == 0) {
            std::printf("%s\n", KV_VERSION_BANNER);
            return 0;
        } else {
            kvsite_error("unknown option %s", opt);
            print_overview(stderr);
            return 2;
        }
    }
    // The same text as for -h, but on stderr and with status 2, since a missing command is an
    // error and asking for help is not.
    if (i >= argc) {
        print_overview(stderr);
        return 2;
    }
    const kvsite_command *c = kvsite_find(argv[i]);
    if (!c) {
        kvsite_error("no such command: %s (see \"kvsite help\")", argv[i]);
        return 2;
    }
    return c->run(argc - i, argv + i);
}
