// Fuzzes path resolution and glob expansion over a small tree whose home
// holds links out of it (to the tree's top, "..", "../..", a sibling home, a
// file outside) and links that stay inside, and checks the one rule every
// command relies on: whatever the resolver or the expansion hands back as
// inside the home really is inside it once the system follows the links.
//
// Input: the first byte picks the working directory and what is run, the
// rest (up to a NUL) is the client's path or pattern.
#include "accounts/accounts.h"
#include "core/session.h"
#include "fsview/glob.h"
#include "fsview/path.h"
#include "transfer/listcmd.h"
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string g_root, g_home, g_start_dir;

void make_dir(const std::string &p) { mkdir(p.c_str(), 0755); }
void make_file(const std::string &p)
{
    if (FILE *f = std::fopen(p.c_str(), "w")) std::fclose(f);
}
void make_link(const std::string &target, const std::string &p)
{
    if (symlink(target.c_str(), p.c_str()) != 0) std::abort();
}

void build_tree()
{
    char tmpl[] = "/tmp/kvpathfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    char real[PATH_MAX];
    if (!realpath(tmpl, real)) std::abort();
    g_root = real;
    g_home = g_root + "/site/u";
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_root, ignored);
    });
    for (const char *d : {"/site", "/site/u", "/site/u/sub", "/site/u/sub/deep", "/site/other", "/data"})
        make_dir(g_root + d);
    for (const char *f : {"/secret", "/site/top", "/site/other/theirs", "/data/users", "/site/u/mine",
                          "/site/u/sub/deep/file"})
        make_file(g_root + f);
    const std::string h = g_home + "/";
    make_link(g_root, h + "l_root");                 // the top of the tree, as "/" is in the root
    make_link("..", h + "l_dotdot");
    make_link("../..", h + "l_up2");
    make_link("../other", h + "l_sibling");
    make_link(g_root + "/data", h + "l_data");
    make_link(g_root + "/secret", h + "l_secret");
    make_link("sub/deep", h + "l_in");
    make_link(g_home + "/sub", h + "l_abs_in");
    make_link("..", h + "sub/l_back");
    make_link("../../l_dotdot", h + "sub/deep/l_twice");
    make_link("loopb", h + "loopa");
    make_link("loopa", h + "loopb");
}

[[noreturn]] void violated(const char *what, const std::string &input, const std::string &result)
{
    std::fprintf(stderr, "confinement broken by %s: input \"%s\" gave \"%s\"\n", what, input.c_str(), result.c_str());
    std::abort();
}

bool within(const std::string &path, const std::string &dir)
{
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Where the system ends up for path: the real path of its longest existing
// prefix (what follows that prefix cannot hold links), as the kernel names
// the object its own lookup reaches.
std::string system_place(const std::string &path)
{
    std::string p = path;
    while (true) {
        int fd = open(p.c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            char real[PATH_MAX];
            std::string proc = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = readlink(proc.c_str(), real, sizeof real - 1);
            close(fd);
            if (n <= 0 || real[0] != '/') std::abort();
            return std::string(real, static_cast<size_t>(n));
        }
        size_t slash = p.rfind('/');
        if (slash == std::string::npos || slash == 0) return "/";
        p.erase(slash);
    }
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absolute(const std::string &p, const std::string &cwd) { return p[0] == '/' ? p : cwd + "/" + p; }

void check_resolve(const std::string &input)
{
    for (bool follow : {true, false}) {
        std::string out;
        if (resolve_path(input.c_str(), out, follow) != 0) continue;
        if (out == KV_TOO_MANY_LINKS || !inside_home(out)) continue;
        // the object itself; a last name kept as a link: the directory holding it
        struct stat st {};
        bool kept_link = !follow && lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        std::string place = system_place(kept_link ? parent_of(out) : out);
        if (!within(place, g_home)) violated(follow ? "resolve_path" : "resolve_path (last name kept)", input, out);
    }
}

void check_glob(const std::string &input, const std::string &cwd)
{
    std::vector<std::string> found;
    // the directory expanded in is the place that counts: a matched name may
    // itself be a link out of the home (as a listing shows it)
    std::string text = input[0] == '/' ? g_home + input : input;
    if (glob_expand(text, found) == 0 && has_glob_chars(text))
        for (const std::string &m : found)
            if (!within(system_place(parent_of(absolute(m, cwd))), g_home)) violated("glob_expand", input, m);

    // what LIST and NLST do with a pattern: every name they get back
    // resolves inside the home or is refused there
    std::string error;
    if (expand_client_pattern(input, found, error) != 0) return;
    for (const std::string &name : found) {
        std::string out;
        if (resolve_path(name.c_str(), out, true) != 0 || out == KV_TOO_MANY_LINKS || !inside_home(out)) continue;
        if (!within(system_place(out), g_home)) violated("expand_client_pattern", input, name);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    build_tree();
    g_accounts.home_dir = g_home;
    g_glob.arg_max = 1200; // keeps one expansion small: under two hundred steps
    char here[PATH_MAX];
    if (!getcwd(here, sizeof here)) std::abort();
    g_start_dir = here;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 600) return 0;
    static const char *const dirs[] = {"", "/sub", "/sub/deep", "/l_in"};
    std::string cwd = g_home + dirs[data[0] & 3];
    char real[PATH_MAX];
    if (chdir(cwd.c_str()) != 0 || !getcwd(real, sizeof real)) std::abort();
    g_fsview.current_dir = real;
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    input = input.c_str(); // what the command line can carry
    if (input.empty()) {
        if (chdir(g_start_dir.c_str()) != 0) std::abort();
        return 0;
    }
    check_resolve(input);
    if (data[0] & 4) check_glob(input, real);
    if (chdir(g_start_dir.c_str()) != 0) std::abort(); // the fuzzer's own paths may be relative
    return 0;
}
