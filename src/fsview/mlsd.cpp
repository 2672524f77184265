// Facts of MLST and MLSD: type, size, modify (UTC, to the second), perm,
// unique, UNIX.mode, UNIX.owner and UNIX.group with the site's own names.
#include "fsview/mlsd.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "config/settings.h"
#include "fsview/list.h"
#include "fsview/path.h"
#include "sys/raii.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

// Turns file system entries into fact text and decides which entries a client may see. The fact
// selection lives in g_mlst as a bit mask: mlst_set_facts replaces it, while mlst_feature_line and
// mlst_facts read it. A client path goes through mlst_resolve first, and a directory's names come
// from mlsd_entries; both apply the visibility rules. mlst_facts does not repeat those checks on
// the path it is given, so callers need one of the two before it. One kv_mlst_names passed to
// successive mlst_facts calls saves repeated id lookups.
kv_mlst_state g_mlst;

namespace {

// Must stay in the order of kv_mlst_fact, because the index is also the bit number in
// g_mlst.enabled.
const char *const FACT_NAMES[MLST_FACT_COUNT] = {"type", "size", "modify", "perm", "unique",
                                                 "UNIX.mode", "UNIX.owner", "UNIX.group"};

bool enabled(int fact) { return (g_mlst.enabled >> fact) & 1u; }

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the session user may do with the entry, as far as the site's rules
// tell: r download, w overwrite, a resume (files); e and l enter and list,
// c upload into, m make directories in (directories); d delete and f rename
// (both, with the own-entry rules for the session's own entries).
std::string perm_of(const std::string &path, const struct stat &st, bool dir)
{
    std::string p;
    const bool own = st.st_uid == geteuid();
    const int kind = dir ? 2 : 1;
    if (dir) {
        p = "el";
        if (check_path_rule("upload", path, 2)) p += 'c';
        if (check_path_rule("makedir", path + "/", 1)) p += 'm';
    } else {
        if (check_path_rule("download", path, 1) && may_retrieve(base_name(path))) p += 'r';
        // Both w and a depend on the upload rule first, so a path without upload gets neither,
        // whatever overwrite and resume say.
        if (check_path_rule("upload", path, 1)) {
            if (check_path_rule("overwrite", path, 1)) p += 'w';
            if (check_path_rule("resume", path, 1)) p += 'a';
        }
    }
    if ((own && check_path_rule("deleteown", path, kind)) || check_path_rule("delete", path, kind)) p += 'd';
    if ((own && check_path_rule("renameown", path, 1)) || check_path_rule("rename", path, 1)) p += 'f';
    return p;
}

} // namespace

// The reference returned stays valid while the cache lives, since adding to a std::map does not
// move its other elements.
const std::string &kv_mlst_names::user(unsigned uid)
{
    auto it = users.find(uid);
    if (it != users.end()) return it->second;
    std::string name = kvpw::uid_name(uid);
    if (name.empty()) name = std::to_string(uid);
    return users.emplace(uid, name).first->second;
}

const std::string &kv_mlst_names::group(unsigned gid)
{
    auto it = groups.find(gid);
    if (it != groups.end()) return it->second;
    std::string name = kvpw::gid_name(static_cast<int>(gid));
    // the last two digits of a file's group id may count its downloads (as in LIST)
    if (gid % 100 != 0 && g_settings.file_dl_count && !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
        name = kvpw::gid_name(static_cast<int>(gid - gid % 100));
    if (name.empty()) name = std::to_string(gid);
    // Stored under the full gid, so 307 and 308 each get an entry even when both show the name of
    // 300.
    return groups.emplace(gid, name).first->second;
}

std::string mlst_feature_line()
{
    std::string s = "MLST ";
    for (int i = 0; i < MLST_FACT_COUNT; ++i) {
        s += FACT_NAMES[i];
        if (enabled(i)) s += '*';
        s += ';';
    }
    return s;
}

std::string mlst_set_facts(const std::string &list)
{
    unsigned chosen = 0;
    size_t start = 0;
    // "type;" gives the pieces "type" and "", and the empty one matches nothing.
    while (start <= list.size()) {
        size_t semi = list.find(';', start);
        std::string name = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        for (int i = 0; i < MLST_FACT_COUNT; ++i)
            if (!name.empty() && strcasecmp(name.c_str(), FACT_NAMES[i]) == 0) chosen |= 1u << i;
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // The old selection is dropped, not added to, so a list without a known fact turns them all
    // off.
    g_mlst.enabled = chosen;
    std::string now;
    // Answers in table order, whatever order was asked for: "size;type" returns "type;size;".
    for (int i = 0; i < MLST_FACT_COUNT; ++i)
        if (enabled(i)) now += std::string(FACT_NAMES[i]) + ";";
    return now;
}

int mlst_facts(const std::string &path, kv_mlst_names &names, std::string &out)
{
    out.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    bool link = S_ISLNK(st.st_mode);
    if (link) {
        struct stat t {};
        // The home check comes before stat, so a link leading outside never has its target's size,
        // times or owner reported.
        if (reaches_inside_home(path) && ::stat(path.c_str(), &t) == 0) {
            st = t;
            link = false;
        }
    }
    bool dir = !link && S_ISDIR(st.st_mode), file = !link && S_ISREG(st.st_mode);
    char buf[128];
    if (enabled(MLST_TYPE)) out += dir ? "type=dir;" : file ? "type=file;" : link ? "type=OS.unix=slink;" : "type=OS.unix=special;";
    if (enabled(MLST_SIZE) && file) {
        std::snprintf(buf, sizeof buf, "size=%llu;", static_cast<unsigned long long>(st.st_size));
        out += buf;
    }
    if (enabled(MLST_MODIFY)) {
        struct tm tm {};
        time_t when = st.st_mtime;
        gmtime_r(&when, &tm);
        strftime(buf, sizeof buf, "modify=%Y%m%d%H%M%S;", &tm);
        out += buf;
    }
    // The rules are asked about the path as listed, while st may already describe a followed
    // link's target.
    if (enabled(MLST_PERM) && (dir || file)) out += "perm=" + perm_of(path, st, dir) + ";";
    if (enabled(MLST_UNIQUE)) {
        std::snprintf(buf, sizeof buf, "unique=%llxg%llx;", static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
        out += buf;
    }
    if (enabled(MLST_UNIX_MODE)) {
        // The mask drops the file type bits but keeps setuid, setgid and sticky: a plain 0644 file
        // shows "0644".
        std::snprintf(buf, sizeof buf, "UNIX.mode=%04o;", static_cast<unsigned>(st.st_mode & 07777));
        out += buf;
    }
    // names are shown as they are, but never with a character that ends a fact
    auto fact_text = [](std::string s) {
        while (!s.empty() && s.back() == ' ') s.pop_back(); // an unnamed id comes padded
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and
        // turning into "_".
        for (char &c : s)
            if (c == ';' || c == ' ' || c == '=' || static_cast<unsigned char>(c) < 0x20) c = '_';
        return s;
    };
    if (enabled(MLST_UNIX_OWNER)) out += "UNIX.owner=" + fact_text(names.user(static_cast<unsigned>(st.st_uid))) + ";";
    if (enabled(MLST_UNIX_GROUP)) out += "UNIX.group=" + fact_text(names.group(static_cast<unsigned>(st.st_gid))) + ";";
    return 0;
}

int mlst_resolve(const char *client, bool follow, std::string &resolved)
{
    if (resolve_path(client && *client ? client : ".", resolved, follow) != 0) return -1;
    if (!inside_home(resolved)) {
        errno = ENOENT;
        return -1;
    }
    std::string home(strip_trailing_slashes(home_directory()));
    // The home is accepted before the rule check below, which would judge it as an entry of its
    // parent.
    if (resolved == home || resolved == "/" || (home.empty() && resolved.empty())) return 0;
    size_t slash = resolved.rfind('/');
    // "/a" splits into "/" and "a"; without the slash == 0 case the parent would be empty.
    std::string parent = slash == 0 ? "/" : resolved.substr(0, slash), base = resolved.substr(slash + 1);
    if (!list_entry_visible(parent, base.c_str())) {
        errno = ENOENT;
        return -1;
    }
    struct stat st {};
    // Resolving also succeeds for names that do not exist, so existence is settled here; lstat
    // lets an unfollowed dangling link pass.
    if (::lstat(resolved.c_str(), &st) != 0) return -1;
    return 0;
}

int mlsd_entries(const std::string &dir, std::vector<std::string> &names)
{
    names.clear();
    kv::unique_dir d(opendir(dir.c_str()));
    if (!d) return -1;
    while (dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Leaves out names whose full path the walk in resolve_path would refuse as too long.
        if (join_path(dir, e->d_name).size() > KV_PATH_MAX) continue;
        if (!list_entry_visible(dir, e->d_name)) continue;
        names.emplace_back(e->d_name);
    }
    // Plain byte order, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    return 0;
}
