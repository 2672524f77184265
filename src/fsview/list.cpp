// The directory lister: gathers the entries of the named path, filters them
// by the site's visibility rules, sorts and prints them in long, one-name or
// column form, recursing with -R. It never runs an outside program.
#include "fsview/list.h"
#include "accounts/pwfile.h"
#include "config/config.h"
#include "config/glob_match.h"
#include "accounts/permission.h"
#include "config/settings.h"
#include "core/reply.h"
#include "core/session.h"
#include "fsview/path.h"
#include "sys/channel.h"
#include "sys/raii.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <deque>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The record getdents64 fills (the C library has no declaration of it).
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

constexpr time_t RECENT_SECONDS = 15552000; // 180 days
constexpr time_t FUTURE_SECONDS = 3600;
constexpr unsigned CHECK_EVERY = 256;        // entries between checkpoints

enum sort_key { SORT_NAME, SORT_EXT, SORT_TIME, SORT_SIZE, SORT_NONE };
enum form_kind { FORM_LONG, FORM_ONE, FORM_COLUMNS };
enum entry_kind { KIND_OTHER, KIND_LINK, KIND_DIR, KIND_NAMED_DIR };

struct options {
    form_kind form = FORM_LONG;
    sort_key sort = SORT_NAME;
    int time_kind = 0;            // 0 modification, 1 status change, 2 access
    bool all = false, almost_all = false, dirs_themselves = false, indicator = false;
    bool no_group = false, kilo = false, follow = false, numeric = false;
    bool recursive = false, reverse = false, blocks = false, colour = false;
    int width = 80, tabsize = 8;
};

// What a listing shows of a stat record (a directory of thousands of
// entries keeps one per entry, so only these).
struct file_facts {
    mode_t st_mode = 0;
    uid_t st_uid = 0;
    gid_t st_gid = 0;
    nlink_t st_nlink = 0;
    off_t st_size = 0;
    dev_t st_rdev = 0, st_dev = 0;
    ino_t st_ino = 0;
    time_t modified = 0, changed = 0, accessed = 0;
    file_facts &operator=(const struct stat &s)
    {
        st_mode = s.st_mode;
        st_uid = s.st_uid;
        st_gid = s.st_gid;
        st_nlink = s.st_nlink;
        st_size = s.st_size;
        st_rdev = s.st_rdev;
        st_dev = s.st_dev;
        st_ino = s.st_ino;
        modified = s.st_mtime;
        changed = s.st_ctime;
        accessed = s.st_atime;
        return *this;
    }
};

struct entry {
    std::string_view name;        // as shown (held by the lister or the directory's names)
    std::string path;             // full path (named entries, directories and links)
    file_facts st;
    bool have_stat = false;
    std::string link;             // target text of a symbolic link
    mode_t link_mode = 0;
    bool link_ok = false;         // the target exists
    entry_kind kind = KIND_OTHER;
    unsigned long blocks = 0;
    uint64_t key = 0;             // the first eight bytes of the name, for sorting
};

// The first eight bytes of name as one number that orders as the bytes do
// (a shorter name is padded with zeros, which no name contains).
uint64_t name_key(std::string_view name)
{
    uint64_t k = 0;
    for (size_t i = 0; i < 8; ++i) k = k << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
    return k;
}

// Sorts v (elements with a 64-bit key) by key, then each run of equal keys
// by tie: a byte-wise radix sort of the keys (bytes that all keys share are
// skipped), a comparison sort for small counts.
template <class T, class Tie>
void sort_by_key(std::vector<T> &v, Tie tie)
{
    const size_t n = v.size();
    if (n < 64) {
        std::sort(v.begin(), v.end(), [&](const T &a, const T &b) { return a.key != b.key ? a.key < b.key : tie(a, b); });
        return;
    }
    std::vector<uint32_t> counts(8 * 256, 0);
    for (const T &x : v)
        for (int b = 0; b < 8; ++b) ++counts[b * 256 + ((x.key >> (8 * b)) & 0xff)];
    std::vector<T> spare(n);
    std::vector<T> *from = &v, *to = &spare;
    for (int b = 0; b < 8; ++b) {
        uint32_t *c = &counts[b * 256];
        if (c[(v[0].key >> (8 * b)) & 0xff] == n) continue; // every key has this byte
        uint32_t at = 0;
        for (int i = 0; i < 256; ++i) {
            uint32_t k = c[i];
            c[i] = at;
            at += k;
        }
        for (const T &x : *from) (*to)[c[(x.key >> (8 * b)) & 0xff]++] = x;
        std::swap(from, to);
    }
    if (from != &v) v.swap(spare);
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && v[j].key == v[i].key) ++j;
        if (j - i > 1) std::sort(v.begin() + static_cast<long>(i), v.begin() + static_cast<long>(j), tie);
        i = j;
    }
}

// v in decimal, padded with blanks to width (on the left, or on the right
// when left is set), as "%*lu" and "%-*lu" print it.
char *put_number(char *p, unsigned long long v, int width, bool left = false)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    int blanks = width > n ? width - n : 0;
    if (!left)
        for (int i = 0; i < blanks; ++i) *p++ = ' ';
    while (n > 0) *p++ = digits[--n];
    if (left)
        for (int i = 0; i < blanks; ++i) *p++ = ' ';
    return p;
}

// The name with control characters shown as "?" (as printable_name).
char *put_printable(char *p, std::string_view name)
{
    for (char c : name) *p++ = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return p;
}

char *put_text(char *p, std::string_view text)
{
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// join_path(dir, name) into out, reusing its storage.
void join_into(std::string &out, const std::string &dir, std::string_view name)
{
    if (dir.empty() || dir == ".") {
        out.assign(name.data(), name.size());
        return;
    }
    out.assign(dir);
    if (out.back() != '/') out += '/';
    out.append(name.data(), name.size());
}

void put_mode(char *s, mode_t m)
{
    s[0] = S_ISDIR(m) ? 'd' : S_ISLNK(m) ? 'l' : S_ISCHR(m) ? 'c' : S_ISBLK(m) ? 'b' : S_ISFIFO(m) ? 'p'
         : S_ISSOCK(m) ? 's' : '-';
    const char *rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s[i + 1] = (m & (0400 >> i)) ? rwx[i] : '-';
    if (m & S_ISUID) s[3] = (m & S_IXUSR) ? 's' : 'S';
    if (m & S_ISGID) s[6] = (m & S_IXGRP) ? 's' : 'S';
    if (m & S_ISVTX) s[9] = (m & S_IXOTH) ? 't' : 'T';
}

// The longest line of a long listing: block column, fixed fields, colour
// codes, a name of up to KV_PATH_MAX bytes and a link target of as many.
constexpr size_t LINE_ROOM = 2 * KV_PATH_MAX + 512;

struct pending_dir {
    std::string path, shown;
};

// Name caches for one listing: the password and group files are read once.
struct name_cache {
    std::map<unsigned, std::string> users, groups;
    // the "%-8.8s " field of the last id asked for, per column
    struct last_field {
        unsigned id = 0;
        bool have = false;
        std::string text;
    };
    last_field uid_field, gid_field;
    template <class Name> static const std::string &field(last_field &f, unsigned id, Name name)
    {
        if (!f.have || id != f.id) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%-8.8s ", name(id).c_str());
            f.text = buf;
            f.id = id;
            f.have = true;
        }
        return f.text;
    }
    const std::string &user_field(unsigned uid)
    {
        return field(uid_field, uid, [this](unsigned u) -> const std::string & { return user(u); });
    }
    const std::string &group_field(unsigned gid)
    {
        return field(gid_field, gid, [this](unsigned g) -> const std::string & { return group(g); });
    }
    const std::string &user(unsigned uid)
    {
        auto it = users.find(uid);
        if (it != users.end()) return it->second;
        return users.emplace(uid, kvpw::uid_name(uid)).first->second;
    }
    const std::string &group(unsigned gid)
    {
        auto it = groups.find(gid);
        if (it != groups.end()) return it->second;
        std::string name = kvpw::gid_name(static_cast<int>(gid));
        // A file's group id carries its download count in the last two
        // digits; an id with no name of its own is shown by its group's.
        if (gid % 100 != 0 && g_settings.file_dl_count && !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
            name = kvpw::gid_name(static_cast<int>(gid - gid % 100));
        return groups.emplace(gid, name).first->second;
    }
};

struct lister {
    kv_list_output &out;
    options o;
    time_t now = 0;
    int status = 0;
    unsigned gathered = 0;
    name_cache names;
    std::deque<std::string> held;  // names of named entries
    explicit lister(kv_list_output &o_) : out(o_) {}

    bool checkpoint()
    {
        if (out.stopped()) return false;
        if (out.checkpoint && out.checkpoint(-1) != 0) {
            out.abandoned = true;
            return false;
        }
        return true;
    }

    // Entries of one listing often share their second, and the text only
    // shows the minute: the last text is kept for the minute it shows, with
    // whether that was the recent form (a zone whose offset is not whole
    // minutes is asked every time).
    time_t date_minute = 0;
    bool have_date = false, date_recent = false;
    std::string date_text;
    const std::string &date_of(time_t when)
    {
        bool recent = when >= now - RECENT_SECONDS && when <= now + FUTURE_SECONDS;
        time_t minute = when - ((when % 60) + 60) % 60;
        if (!have_date || minute != date_minute || recent != date_recent) {
            date_text = list_date(when, now);
            struct tm tm {};
            localtime_r(&when, &tm);
            have_date = tm.tm_sec == static_cast<int>(when - minute);
            date_minute = minute;
            date_recent = recent;
        }
        return date_text;
    }

    bool needs_info(bool named) const
    {
        return named || o.form == FORM_LONG || o.sort == SORT_TIME || o.sort == SORT_SIZE || o.follow ||
               o.recursive || o.blocks || o.indicator || o.colour;
    }

    time_t shown_time(const entry &e) const
    {
        if (o.time_kind == 1) return e.st.changed;
        if (o.time_kind == 2) return e.st.accessed;
        return e.st.modified;
    }

    // One entry of dir (or the named path itself); false when left out.
    bool gather(std::vector<entry> &list, const std::string &dir, const std::string &name, bool named,
                const std::string &shown, int dir_fd = -1, const entry_filter *filter = nullptr)
    {
        entry e;
        e.path = named ? name : join_path(dir, name);
        if (e.path.size() > KV_PATH_MAX) return false;
        std::string parent = dir;
        std::string base = name;
        if (named) {
            size_t slash = e.path.rfind('/');
            parent = slash == 0 ? "/" : e.path.substr(0, slash);
            base = e.path.substr(slash + 1);
        }
        if (filter ? !filter->visible(base.c_str(), e.path) : !list_entry_visible(parent, base.c_str())) return false;
        held.push_back(named ? shown : name);
        e.name = held.back();
        if (++gathered % CHECK_EVERY == 0 && !checkpoint()) return false;
        if (!needs_info(named)) {
            list.push_back(std::move(e));
            return true;
        }
        // -L shows what a link leads to only when that lies inside the home;
        // a link out of it is shown as the link itself.
        // an entry of an open directory is looked up in it, not by its path again
        struct stat sb {};
        int r = dir_fd >= 0 && !named ? ::fstatat(dir_fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW)
                                      : ::lstat(e.path.c_str(), &sb);
        e.st = sb;
        if (r != 0) {
            status = 1;
            return false;
        }
        if (o.follow && S_ISLNK(e.st.st_mode) && reaches_inside_home(e.path)) {
            struct stat t {};
            if (::stat(e.path.c_str(), &t) != 0) {
                status = 1;
                return false;
            }
            e.st = t;
        }
        e.have_stat = true;
        if (S_ISLNK(e.st.st_mode)) {
            e.kind = KIND_LINK;
            if (o.form == FORM_LONG || o.colour || named || o.indicator) {
                char buf[KV_PATH_MAX + 2];
                ssize_t n = ::readlink(e.path.c_str(), buf, sizeof buf - 1);
                if (n > 0) e.link.assign(buf, static_cast<size_t>(n));
            }
            if ((named && o.form != FORM_LONG) || o.colour || o.indicator) {
                // a target outside the home is not looked at: shown as missing
                struct stat t {};
                if (reaches_inside_home(e.path) && ::stat(e.path.c_str(), &t) == 0) {
                    e.link_ok = true;
                    e.link_mode = t.st_mode;
                    if (named && o.form != FORM_LONG && S_ISDIR(t.st_mode) && !o.dirs_themselves) {
                        e.st = t;
                        e.kind = KIND_NAMED_DIR;
                    }
                }
            }
        } else if (S_ISDIR(e.st.st_mode)) {
            e.kind = named ? KIND_NAMED_DIR : KIND_DIR;
        }
        unsigned long b = (static_cast<unsigned long>(e.st.st_size) + 511) / 512;
        e.blocks = o.kilo ? (b + 1) / 2 : b;
        list.push_back(std::move(e));
        return true;
    }

    // One entry of the directory dir, open on dir_fd; name ends with a NUL.
    // full is scratch room for the entry's path. Does what gather does for
    // an entry that was not named.
    bool gather_entry(std::vector<entry> &list, const std::string &dir, std::string_view name, int dir_fd,
                      const entry_filter &filter, std::string &full)
    {
        join_into(full, dir, name);
        if (full.size() > KV_PATH_MAX) return false;
        if (!filter.visible(name.data(), full)) return false;
        if (++gathered % CHECK_EVERY == 0 && !checkpoint()) return false;
        entry &e = list.emplace_back();
        e.name = name;
        if (!needs_info(false)) return true;
        struct stat sb;
        if (::fstatat(dir_fd, name.data(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            status = 1;
            list.pop_back();
            return false;
        }
        e.st = sb;
        if (o.follow && S_ISLNK(e.st.st_mode) && reaches_inside_home(full)) {
            struct stat t {};
            if (::stat(full.c_str(), &t) != 0) {
                status = 1;
                list.pop_back();
                return false;
            }
            e.st = t;
        }
        e.have_stat = true;
        if (S_ISLNK(e.st.st_mode)) {
            e.kind = KIND_LINK;
            e.path = full;
            if (o.form == FORM_LONG || o.colour || o.indicator) {
                char buf[KV_PATH_MAX + 2];
                ssize_t n = ::readlinkat(dir_fd, name.data(), buf, sizeof buf - 1);
                if (n > 0) e.link.assign(buf, static_cast<size_t>(n));
            }
            if (o.colour || o.indicator) {
                struct stat t {};
                if (reaches_inside_home(e.path) && ::stat(e.path.c_str(), &t) == 0) {
                    e.link_ok = true;
                    e.link_mode = t.st_mode;
                }
            }
        } else if (S_ISDIR(e.st.st_mode)) {
            e.kind = KIND_DIR;
            e.path = full;
        }
        unsigned long b = (static_cast<unsigned long>(e.st.st_size) + 511) / 512;
        e.blocks = o.kilo ? (b + 1) / 2 : b;
        return true;
    }

    // The comparison in force (without -r): true when a comes first.
    auto comparison() const
    {
        auto ext = [](std::string_view n) -> std::string_view {
            size_t dot = n.find('.');
            return dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
        };
        return [this, ext](const entry &a, const entry &b) {
            switch (o.sort) {
            case SORT_TIME: {
                time_t ta = shown_time(a), tb = shown_time(b);
                if (ta != tb) return ta > tb;
                break;
            }
            case SORT_SIZE:
                if (a.st.st_size != b.st.st_size) return a.st.st_size > b.st.st_size;
                break;
            case SORT_EXT: {
                // a name without "." has no extension (nullptr), "a." an empty one
                std::string_view ea = ext(a.name), eb = ext(b.name);
                if (!ea.data() != !eb.data()) return !ea.data();
                if (ea.data() && eb.data()) {
                    int c = ea.compare(eb);
                    if (c != 0) return c < 0;
                }
                break;
            }
            default:
                break;
            }
            return a.name < b.name;
        };
    }

    // The entries of list in the order they are shown. Names within one
    // directory differ, so every order below is total and any sorting
    // routine gives the same result.
    std::vector<const entry *> order_of(std::vector<entry> &list) const
    {
        std::vector<const entry *> order;
        order.reserve(list.size());
        for (entry &e : list) {
            e.key = name_key(e.name);
            order.push_back(&e);
        }
        if (o.sort == SORT_NONE) return order;
        if (o.sort == SORT_NAME) {
            // keys and positions side by side: the entries themselves are
            // looked at only when two keys are equal
            struct keyed {
                uint64_t key;
                const entry *e;
            };
            std::vector<keyed> v;
            v.reserve(order.size());
            for (const entry *e : order) v.push_back({e->key, e});
            sort_by_key(v, [](const keyed &a, const keyed &b) { return a.e->name < b.e->name; });
            // the order is total: reversed, it is the order of the reversed comparison
            if (o.reverse) std::reverse(v.begin(), v.end());
            for (size_t i = 0; i < v.size(); ++i) order[i] = v[i].e;
            return order;
        }
        auto less = comparison();
        if (o.reverse) std::sort(order.begin(), order.end(), [&](const entry *a, const entry *b) { return less(*b, *a); });
        else std::sort(order.begin(), order.end(), [&](const entry *a, const entry *b) { return less(*a, *b); });
        return order;
    }

    // Sorts the named entries of a command line in place.
    void sort(std::vector<entry> &list) const
    {
        if (o.sort == SORT_NONE) return;
        auto less = comparison();
        // the entries are sorted by position and moved once
        std::vector<size_t> order(list.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (o.reverse)
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(list[b], list[a]); });
        else
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(list[a], list[b]); });
        std::vector<entry> sorted;
        sorted.reserve(list.size());
        for (size_t i : order) sorted.push_back(std::move(list[i]));
        list.swap(sorted);
    }

    static const char *colour_code(const entry &e)
    {
        mode_t m = e.st.st_mode;
        if (e.kind == KIND_LINK) return e.link_ok ? "01;36" : "01;31";
        if (S_ISDIR(m)) return "01;34";
        if (S_ISFIFO(m)) return "33";
        if (S_ISSOCK(m)) return "01;35";
        if (S_ISBLK(m) || S_ISCHR(m)) return "01;33";
        if (S_ISREG(m) && (m & 0111)) return "01;32";
        return "0";
    }

    static const char *indicator_of(mode_t m)
    {
        if (S_ISDIR(m)) return "/";
        if (S_ISLNK(m)) return "@";
        if (S_ISFIFO(m)) return "|";
        if (S_ISSOCK(m)) return "=";
        if (S_ISREG(m) && (m & 0111)) return "*";
        return "";
    }

    // The name as printed (colour codes and the -F mark included) and the
    // width it takes on a screen.
    std::string shown_name(const entry &e, size_t &width) const
    {
        std::string name = printable_name(std::string(e.name));
        std::string text;
        if (o.colour && e.have_stat) text = std::string("\033[") + colour_code(e) + "m" + name + "\033[0m";
        else text = name;
        width = name.size();
        if (o.indicator && e.have_stat && o.form != FORM_LONG) {
            const char *mark = indicator_of(e.kind == KIND_NAMED_DIR ? (S_IFDIR | 0) : e.st.st_mode);
            text += mark;
            width += std::strlen(mark);
        }
        return text;
    }

    std::string block_prefix(const entry &e, int width) const
    {
        if (!o.blocks) return std::string();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%*lu ", width, e.blocks);
        return buf;
    }

    // Size shown for a directory under a use_dir_size prefix: the files
    // directly inside it, in the configured unit.
    std::string dir_size_field(const entry &e) const
    {
        unsigned long long sum = 0;
        kv::unique_dir d(opendir(e.path.c_str()));
        if (d) {
            while (dirent *de = readdir(d.get())) {
                if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
                struct stat st {};
                std::string p = e.path + "/" + de->d_name;
                if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) sum += static_cast<unsigned long long>(st.st_size);
            }
        }
        unsigned long long shown = sum;
        if (g_settings.use_dir_size == 2) shown = sum / 1024;
        else if (g_settings.use_dir_size == 3) shown = sum / 1048576;
        if (sum != 0 && shown == 0) shown = 1;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%8llu ", shown);
        return buf;
    }

    // One line of the long form, made in the output block.
    void print_long(const entry &e, int bwidth, bool dir_sizes)
    {
        char *start = list_space(out, LINE_ROOM);
        if (!start) return;
        char *p = start;
        if (o.blocks) {
            p = put_number(p, e.blocks, bwidth);
            *p++ = ' ';
        }
        put_mode(p, e.st.st_mode);
        p += 10;
        *p++ = ' ';
        if (o.colour && g_settings.file_dl_count && S_ISREG(e.st.st_mode)) {
            p = put_text(p, "Dl:");
            p = put_number(p, static_cast<unsigned>(e.st.st_gid % 100), 0);
        } else {
            p = put_number(p, static_cast<unsigned>(e.st.st_nlink), 3);
        }
        *p++ = ' ';
        if (o.numeric) {
            p = put_number(p, static_cast<unsigned>(e.st.st_uid), 8, true);
            *p++ = ' ';
        } else {
            p = put_text(p, names.user_field(e.st.st_uid));
        }
        if (!o.no_group) {
            unsigned gid = static_cast<unsigned>(e.st.st_gid);
            if (o.numeric) {
                p = put_number(p, gid - gid % 100, 8, true);
                *p++ = ' ';
            } else {
                p = put_text(p, names.group_field(gid));
            }
        }
        if (S_ISBLK(e.st.st_mode) || S_ISCHR(e.st.st_mode)) {
            p = put_number(p, major(e.st.st_rdev), 3);
            *p++ = ',';
            *p++ = ' ';
            p = put_number(p, minor(e.st.st_rdev), 3);
            *p++ = ' ';
        } else if (dir_sizes && S_ISDIR(e.st.st_mode) && e.kind != KIND_NAMED_DIR) {
            p = put_text(p, dir_size_field(e));
        } else {
            p = put_number(p, static_cast<unsigned long>(e.st.st_size), 8);
            *p++ = ' ';
        }
        p = put_text(p, date_of(shown_time(e)));
        *p++ = ' ';
        p = put_name(p, e);
        if (e.kind == KIND_LINK) {
            p = put_text(p, " -> ");
            p = put_printable(p, e.link);
            if (o.indicator && e.link_ok) p = put_text(p, indicator_of(e.link_mode));
        } else if (o.indicator) {
            p = put_text(p, indicator_of(e.st.st_mode));
        }
        *p++ = '\r';
        *p++ = '\n';
        out.fill += static_cast<size_t>(p - start);
    }

    // The entry's name, in its colour when colour is on.
    char *put_name(char *p, const entry &e) const
    {
        if (!o.colour || !e.have_stat) return put_printable(p, e.name);
        p = put_text(p, "\033[");
        p = put_text(p, colour_code(e));
        *p++ = 'm';
        p = put_printable(p, e.name);
        return put_text(p, "\033[0m");
    }

    // A line of the one-name form.
    void print_one(const entry &e, int bwidth)
    {
        char *start = list_space(out, LINE_ROOM);
        if (!start) return;
        char *p = start;
        if (o.blocks) {
            p = put_number(p, e.blocks, bwidth);
            *p++ = ' ';
        }
        p = put_name(p, e);
        if (o.indicator && e.have_stat && o.form != FORM_LONG)
            p = put_text(p, indicator_of(e.kind == KIND_NAMED_DIR ? (S_IFDIR | 0) : e.st.st_mode));
        *p++ = '\r';
        *p++ = '\n';
        out.fill += static_cast<size_t>(p - start);
    }

    void pad(size_t from, size_t to)
    {
        std::string s;
        size_t tab = o.colour ? 0 : static_cast<size_t>(o.tabsize);
        while (from < to) {
            if (tab && to / tab > (from + 1) / tab) {
                s += '\t';
                from += tab - from % tab;
            } else {
                s += ' ';
                ++from;
            }
        }
        list_write(out, s.data(), s.size());
    }

    void print_columns(const std::vector<const entry *> &list, int bwidth)
    {
        std::vector<std::pair<std::string, size_t>> cells;
        size_t longest = 0;
        for (const entry *ep : list) {
            const entry &e = *ep;
            size_t w;
            std::string text = block_prefix(e, bwidth);
            size_t bw = text.size();
            text += shown_name(e, w);
            cells.emplace_back(text, bw + w);
            longest = std::max(longest, bw + w);
        }
        size_t colw = longest + 2;
        size_t cols = static_cast<size_t>(o.width) / colw;
        if (cols < 1) cols = 1;
        size_t rows = (cells.size() + cols - 1) / cols;
        for (size_t r = 0; r < rows && !out.stopped(); ++r) {
            for (size_t c = 0; c < cols; ++c) {
                size_t i = c * rows + r;
                if (i >= cells.size()) break;
                list_write(out, cells[i].first.data(), cells[i].first.size());
                if ((c + 1) * rows + r < cells.size()) pad(c * colw + cells[i].second, (c + 1) * colw);
            }
            list_write(out, "\r\n", 2);
        }
    }

    void print_entries(const std::vector<entry> &list, bool dir_sizes)
    {
        std::vector<const entry *> order;
        for (const entry &e : list) order.push_back(&e);
        print_entries(order, dir_sizes);
    }

    void print_entries(const std::vector<const entry *> &list, bool dir_sizes)
    {
        unsigned long most = 0;
        for (const entry *e : list) most = std::max(most, e->blocks);
        int bwidth = most >= 1000000 ? 7 : most >= 100000 ? 6 : most >= 10000 ? 5 : 4;
        if (o.form == FORM_COLUMNS) {
            print_columns(list, bwidth);
            return;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            if (out.stopped()) return;
            // the entries are visited out of the order they were made in:
            // ask for the ones a few lines ahead early
            if (i + 8 < list.size()) {
                const char *ahead = reinterpret_cast<const char *>(list[i + 8]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + 64);
                __builtin_prefetch(ahead + 128);
                __builtin_prefetch(ahead + 192);
            }
            const entry *e = list[i];
            if (o.form == FORM_LONG && e->have_stat) {
                print_long(*e, bwidth, dir_sizes);
                continue;
            }
            print_one(*e, bwidth);
        }
    }

    bool dir_sizes_for(const std::string &dir) const
    {
        if (!g_settings.use_dir_size || o.form != FORM_LONG) return false;
        const config_entry *cur = nullptr;
        const config_entry *e = config_next("use_dir_size", cur);
        if (!e) return false;
        for (size_t i = 1; i < e->argc(); ++i)
            if (path_within(dir, e->args[i])) return true;
        return false;
    }

    // Lists one directory's entries; subdirectories are pushed for -R.
    void list_directory(const pending_dir &p, bool header, std::vector<pending_dir> &pending,
                        std::set<std::pair<dev_t, ino_t>> &seen)
    {
        kv::unique_fd d(::open(p.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d) {
            status = 1;
            return;
        }
        kv_dir_names dir_names;
        read_dir_names(d.get(), dir_names); // what could be read is listed
        std::vector<entry> list;
        list.reserve(std::max<size_t>(100, dir_names.items.size()));
        unsigned long total = 0;
        const entry_filter filter(p.path);
        std::string full;
        for (const kv_dir_names::item &it : dir_names.items) {
            std::string_view n = dir_names.view(it);
            bool dot = n[0] == '.';
            bool dots = n == "." || n == "..";
            if (!o.all && (dots || (dot && !o.almost_all))) continue;
            if (gather_entry(list, p.path, n, d.get(), filter, full)) total += list.back().blocks;
            if (out.stopped()) return;
        }
        const std::vector<const entry *> order = order_of(list);
        if (o.recursive) {
            for (auto it = order.rbegin(); it != order.rend(); ++it) {
                const entry &e = **it;
                if (e.kind != KIND_DIR || e.name == "." || e.name == "..") continue;
                if (!seen.insert({e.st.st_dev, e.st.st_ino}).second) continue; // a loop through links
                pending.push_back({e.path, client_path(e.path)});
            }
        }
        if (header) {
            std::string h = printable_name(p.shown) + ":\r\n";
            list_write(out, h.data(), h.size());
        }
        if (o.form == FORM_LONG || o.blocks) list_printf(out, "total %lu\r\n", total);
        print_entries(order, dir_sizes_for(p.path));
    }
};

void apply_letters(options &o, const char *p, const char *end)
{
    for (; p < end; ++p) {
        switch (*p) {
        case '1': o.form = FORM_ONE; break;
        case 'A': o.almost_all = true; break;
        case 'a': o.all = true; break;
        case 'C': o.form = FORM_COLUMNS; break;
        case 'c': o.sort = SORT_TIME; o.time_kind = 1; break;
        case 'd': o.dirs_themselves = true; break;
        case 'F': o.indicator = true; break;
        case 'f':
            o.sort = SORT_NONE;
            o.all = true;
            if (o.form == FORM_LONG) o.form = FORM_ONE;
            o.blocks = false;
            break;
        case 'G': case 'o': o.no_group = true; break;
        case 'k': o.kilo = true; break;
        case 'L': o.follow = true; break;
        case 'l': o.form = FORM_LONG; break;
        case 'n': o.numeric = true; break;
        case 'R': o.recursive = true; break;
        case 'r': o.reverse = true; break;
        case 'S': o.sort = SORT_SIZE; break;
        case 's': o.blocks = true; break;
        case 't': o.sort = SORT_TIME; break;
        case 'U': o.sort = SORT_NONE; break;
        case 'u': o.time_kind = 2; break;
        case 'X': o.sort = SORT_EXT; break;
        default: break; // unknown letters are ignored
        }
    }
}

// The option word of text (letters after the "-", up to a blank) applied to
// o; returns what follows the single blank (the path), "." when none.
std::string take_option_word(options &o, const std::string &text)
{
    if (text.empty() || text[0] != '-') return text.empty() ? std::string(".") : text;
    size_t blank = text.find(' ');
    const char *start = text.c_str() + 1;
    const char *end = text.c_str() + (blank == std::string::npos ? text.size() : blank);
    apply_letters(o, start, end);
    if (blank == std::string::npos || blank + 1 >= text.size()) return ".";
    return text.substr(blank + 1);
}

} // namespace

std::string printable_name(const std::string &name)
{
    std::string s = name;
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return s;
}

std::string mode_string(mode_t m)
{
    char s[11];
    put_mode(s, m);
    s[10] = '\0';
    return s;
}

std::string list_date(time_t when, time_t now)
{
    struct tm tm {};
    localtime_r(&when, &tm);
    char buf[64];
    bool recent = when >= now - RECENT_SECONDS && when <= now + FUTURE_SECONDS;
    strftime(buf, sizeof buf, recent ? "%b %e %H:%M" : "%b %e  %Y", &tm);
    return buf;
}

bool hidden_by_rule(const std::string &dir, const char *name)
{
    for (const config_entry *e : config_lines("hidden_files")) {
        if (!e->arg(0) || !path_within(dir, e->args[0])) continue;
        for (size_t i = 1; i < e->argc(); ++i)
            if (glob_match(name, e->args[i].c_str())) return true;
    }
    return false;
}

bool list_entry_visible(const std::string &dir, const char *name)
{
    std::string full = join_path(dir, name);
    if (!private_path_allowed(full)) return false;
    return !hidden_by_rule(dir, name);
}

entry_filter::entry_filter(const std::string &dir)
{
    for (const config_entry *e : config_lines("hidden_files"))
        if (e->arg(0) && path_within(dir, e->args[0])) hidden_.push_back(e);
}

bool entry_filter::visible(const char *name, const std::string &full) const
{
    if (!privpath_.allows(full)) return false;
    for (const config_entry *e : hidden_)
        for (size_t i = 1; i < e->argc(); ++i)
            if (glob_match(name, e->args[i].c_str())) return false;
    return true;
}

namespace {

// The first block of a listing is written early, so that the client reads
// while the rest is made; later blocks fill the whole buffer.
constexpr size_t FIRST_BLOCK = 16 * 1024;

size_t block_limit(const kv_list_output &out) { return out.bytes == 0 ? FIRST_BLOCK : LIST_BLOCK; }

// Writes a leading part of data to fd without waiting for room: what a
// plain socket takes now (0 when it takes nothing), or one record's worth
// through the protected channel. -1 when the connection failed.
ssize_t write_part(int fd, const char *data, size_t len)
{
    constexpr size_t RECORD = 16 * 1024;
    if (!kv::channel_protected(fd)) {
        for (;;) {
            ssize_t w = ::send(fd, data, len, MSG_DONTWAIT);
            if (w >= 0) return w;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            if (errno != ENOTSOCK) return -1;
            // not a socket: written whole
            return kv::channel_write(fd, data, len) == static_cast<ssize_t>(len) ? static_cast<ssize_t>(len) : -1;
        }
    }
    size_t part = len < RECORD ? len : RECORD;
    return kv::channel_write(fd, data, part) == static_cast<ssize_t>(part) ? static_cast<ssize_t>(part) : -1;
}

} // namespace

int list_flush(kv_list_output &out)
{
    if (out.stopped()) {
        out.fill = 0;
        return -1;
    }
    if (out.fill == 0) return 0;
    if (out.checkpoint && out.checkpoint(out.fd) != 0) {
        out.abandoned = true;
        out.fill = 0;
        return -1;
    }
    size_t n = out.fill;
    out.fill = 0;
    if (!out.checkpoint) {
        // nothing to answer meanwhile (the control connection, a file)
        if (kv::channel_write(out.fd, out.block.get(), n) != static_cast<ssize_t>(n)) {
            out.failed = true;
            return -1;
        }
        out.bytes += n;
        return 0;
    }
    // The block goes out in what the connection takes at a time, each part
    // after the checkpoint has seen room for it: a client that stops
    // reading never holds the session in a write, and commands on the
    // control connection are answered meanwhile.
    const char *p = out.block.get();
    for (size_t done = 0, part = 0; done < n; ++part) {
        if (part > 0 && out.checkpoint(out.fd) != 0) {
            out.abandoned = true;
            return -1;
        }
        ssize_t w = write_part(out.fd, p + done, n - done);
        if (w < 0) {
            out.failed = true;
            return -1;
        }
        done += static_cast<size_t>(w);
        out.bytes += static_cast<size_t>(w);
    }
    return 0;
}


char *list_space(kv_list_output &out, size_t n)
{
    if (out.stopped()) return nullptr;
    if (!out.block) out.block.reset(new char[LIST_BLOCK]);
    size_t limit = block_limit(out);
    // an empty buffer always has the room (n is at most LIST_BLOCK)
    if (out.fill > 0 && (out.fill >= limit || limit - out.fill < n) && list_flush(out) != 0) return nullptr;
    return out.block.get() + out.fill;
}

int list_write(kv_list_output &out, const char *data, size_t len)
{
    while (len > 0) {
        if (out.stopped()) return -1;
        if (!out.block) out.block.reset(new char[LIST_BLOCK]);
        size_t limit = block_limit(out);
        size_t room = out.fill < limit ? limit - out.fill : 0;
        if (room == 0) {
            if (list_flush(out) != 0) return -1;
            continue;
        }
        size_t chunk = len < room ? len : room;
        std::memcpy(out.block.get() + out.fill, data, chunk);
        out.fill += chunk;
        data += chunk;
        len -= chunk;
    }
    return out.stopped() ? -1 : 0;
}

kv_dir_reader::kv_dir_reader(int fd, size_t block) : fd_(fd), block_(block), buf_(new char[block])
{
    if (::lseek(fd, 0, SEEK_SET) < 0) failed_ = true;
}

int kv_dir_reader::next(kv_dir_names &out)
{
    if (failed_) return -1;
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd_, buf_.get(), block_);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return -1;
        }
        if (n == 0) return 0;
        for (long pos = 0; pos < n;) {
            const auto *d = reinterpret_cast<const linux_dirent64 *>(buf_.get() + pos);
            pos += d->d_reclen;
            size_t len = std::strlen(d->d_name);
            out.items.push_back({static_cast<uint32_t>(out.text.size()), static_cast<uint32_t>(len), d->d_type});
            out.text.append(d->d_name, len + 1);
        }
        return 1;
    }
}

int read_dir_names(int fd, kv_dir_names &out)
{
    // one large block per call: a directory of thousands of names is read
    // in a few calls
    kv_dir_reader reader(fd, 128 * 1024);
    for (;;) {
        int r = reader.next(out);
        if (r <= 0) return r;
    }
}

int list_printf(kv_list_output &out, const char *format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    return list_write(out, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

int print_dir(const char *arg, int nlst, kv_list_output &out, bool colour)
{
    lister l(out);
    options &o = l.o;
    if (nlst) o.form = FORM_ONE;
    o.colour = !nlst && colour && g_fsview.listing_colour && g_reply.colour_mode;
    l.now = time(nullptr);
    if (!nlst && !g_settings.lslong.empty()) {
        const std::string &w = g_settings.lslong;
        size_t start = w.find_first_not_of('-');
        if (start != std::string::npos) {
            size_t end = w.find(' ', start);
            apply_letters(o, w.c_str() + start, w.c_str() + (end == std::string::npos ? w.size() : end));
        }
    }
    std::string path = take_option_word(o, arg ? arg : "");
    if (o.colour) {
        o.tabsize = 0;
        list_write(out, "\033[0m", 4);
    }

    std::string resolved;
    if (resolve_path(path.c_str(), resolved, true) != 0) {
        l.status = 1;
    } else {
        if (!inside_home(resolved)) {
            std::string home(strip_trailing_slashes(home_directory()));
            resolved = home.empty() ? std::string("/") : home;
        }
        std::vector<entry> named;
        l.gather(named, "", resolved, true, client_path(resolved));
        l.sort(named);
        std::vector<pending_dir> pending;
        std::set<std::pair<dev_t, ino_t>> seen;
        if (!o.dirs_themselves) {
            for (auto it = named.rbegin(); it != named.rend(); ++it)
                if (it->kind == KIND_NAMED_DIR || it->kind == KIND_DIR) {
                    pending.push_back({it->path, std::string(it->name)});
                    seen.insert({it->st.st_dev, it->st.st_ino});
                }
            named.erase(std::remove_if(named.begin(), named.end(),
                                       [](const entry &e) { return e.kind == KIND_NAMED_DIR || e.kind == KIND_DIR; }),
                        named.end());
        }
        l.print_entries(named, false);
        if (!named.empty() && !pending.empty()) list_write(out, "\r\n", 2);
        bool first = true;
        while (!pending.empty() && !out.stopped()) {
            if (!l.checkpoint()) break;
            pending_dir p = std::move(pending.back());
            pending.pop_back();
            l.list_directory(p, !first, pending, seen);
            first = false;
            if (!pending.empty()) list_write(out, "\r\n", 2);
        }
    }
    if (o.colour) list_write(out, "\033[m", 3);
    return l.status;
}
