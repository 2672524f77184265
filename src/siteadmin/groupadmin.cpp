// Group administration (SITE GRPADD, GRPDEL, GRPREN, GRPNFO, GRPCHANGE).
// Every name passes the one name rule before anything is written; the
// groupfile of a new or renamed group is written before the group file line
// that makes it visible, so a failure leaves no line without its file; every
// failed write is answered as a failure.
#include "siteadmin/groupadmin.h"
#include "siteadmin/useradmin.h"
#include "siteadmin/usercmds.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/names.h"
#include "accounts/permission.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include "text/templates.h"
#include "transfer/text_values.h"

namespace {

// One edit of the group file: effective user id 0, the group file's lock and
// the file open for writing. Whatever way the caller leaves, the lock goes
// (unsaved changes with it), the file is opened again for reading and the
// ids are restored, in that order.
class group_file_edit {
public:
    group_file_edit() : held_(kvpw::gr_lock_open() == 0) {}
    ~group_file_edit()
    {
        if (held_) kvpw::gr_unlock();
        kvpw::gr_open(0);
    }
    group_file_edit(const group_file_edit &) = delete;
    group_file_edit &operator=(const group_file_edit &) = delete;
    bool held() const { return held_; }
    // Writes the file back and releases the lock; false when not written.
    bool commit()
    {
        if (!held_ || kvpw::gr_close_unlock() != 0) return false;
        held_ = false;
        return true;
    }

private:
    kv::root_guard root_;   // first in, last out
    bool held_;
};

std::vector<std::string> words(const char *args)
{
    std::vector<std::string> out;
    for (const char *p = args ? args : ""; *p;) {
        while (*p == ' ' || *p == '\t') ++p;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        if (p > b) out.emplace_back(b, p);
    }
    return out;
}

// The text after the first n words, without surrounding blanks.
std::string rest_after(const char *args, int n)
{
    const char *p = args ? args : "";
    for (int i = 0; i < n; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    std::string s = p;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Name and description of GRPADD and GRPNFO: the printable characters other
// than ":" of the first word (at most 20) and of the rest (at most 40).
void filter_name_and_text(const char *args, std::string &name, std::string &text)
{
    name.clear();
    text.clear();
    const char *p = args ? args : "";
    while (*p == ' ') ++p;
    for (; *p && *p != ' '; ++p)
        if (printable(static_cast<unsigned char>(*p)) && *p != ':' && name.size() < 20) name += *p;
    while (*p == ' ') ++p;
    for (; *p; ++p)
        if (printable(static_cast<unsigned char>(*p)) && *p != ':' && text.size() < 40) text += *p;
}

const std::string &actor() { return g_accounts.session_user.name; }

void sysop_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void sysop_log(const char *format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    kv_log(LOG_STAMP_PID, "sysop.log", "%s", buf);
}

// The final line of a group file edit, sent as the routine ends: declared
// before the edit guard, it goes out after the guard has released the group
// file's lock, so that an answer never reaches a client while the lock is
// still held.
class closing_reply {
public:
    closing_reply() = default;
    ~closing_reply()
    {
        if (send_) send_();
    }
    closing_reply(const closing_reply &) = delete;
    closing_reply &operator=(const closing_reply &) = delete;
    template <typename... A> int record(int result, int code, int number, A... a)
    {
        send_ = [=] { string_reply(code, number, 0, a...); };
        return result;
    }
    int text(int result, int code, std::string line)
    {
        send_ = [=] { reply_final(code, "%s", line.c_str()); };
        return result;
    }

private:
    std::function<void()> send_;
};

std::string groupfile_not_written(const std::string &name)
{
    return "!HUnable to write the groupfile for " + name + ".!0";
}

// Whether a group-file group or a private group has the name.
bool group_name_taken(const std::string &name, bool exact)
{
    std::string probe = name;
    return group_lookup(probe, true, false, exact) != 0;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Replaces the old group by the new one in a user record; when the record
// lists the new name already the old entry goes (its admin mark joins the
// other). True when anything changed.
bool rename_in_record(kv_user &u, const std::string &old, const std::string &nw)
{
    int at = -1, other = -1;
    for (int i = 0; i < KV_GROUPS; ++i) {
        if (u.groups[i] == old && at < 0) at = i;
        if (u.groups[i] == nw && other < 0) other = i;
    }
    if (at < 0) return false;
    if (other < 0) {
        for (int i = 0; i < KV_GROUPS; ++i)
            if (u.groups[i] == old) u.groups[i] = nw;
        return true;
    }
    if (u.gadmin[at] == 1) u.gadmin[other] = 1;
    int to = 0;
    for (int i = 0; i < KV_GROUPS; ++i) {
        if (u.groups[i] == old) continue;
        u.groups[to] = u.groups[i];
        u.gadmin[to] = u.gadmin[i];
        ++to;
    }
    for (; to < KV_GROUPS; ++to) {
        u.groups[to].clear();
        u.gadmin[to] = 0;
    }
    return true;
}

// Steps through the users directory for a rename. Templates that list the
// group are named in templates (they stay as they are), userfiles that could
// not be changed in failed.
void rename_in_userfiles(const std::string &old, const std::string &nw, std::vector<std::string> &templates,
                         std::vector<std::string> &failed)
{
    std::vector<std::string> names;
    const std::string dir = g_core.data_path + "/users";
    {
        kv::unique_dir d(opendir(dir.c_str()));
        if (!d) {
            failed.push_back(dir);
            return;
        }
        while (struct dirent *e = readdir(d.get())) names.emplace_back(e->d_name);
    }
    for (const std::string &name : names) {
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (name.size() > 5 && strcasecmp(name.c_str() + name.size() - 5, ".lock") == 0) continue;
        if (strncmp(name.c_str(), "default.", 8) == 0) {
            if (load_userfile(name) != 0) continue;
            kv_user t = g_accounts.work;
            if (rename_in_record(t, old, nw)) templates.push_back(name);
            continue;
        }
        if (lock_userfile(name) != 0) {
            unlock_userfile(name);
            failed.push_back(name);
            continue;
        }
        // A file that does not load as a userfile has no groups to change.
        if (load_userfile(name) != 0) {
            unlock_userfile(name);
            continue;
        }
        kv_user u = g_accounts.work;
        if (!rename_in_record(u, old, nw)) {
            unlock_userfile(name);
            continue;
        }
        if (update_user(&u) != 0) failed.push_back(name);
    }
}

// ---- SITE GRPCHANGE settings ----

enum setting_kind { SET_SLOTS, SET_LEECH, SET_ALLOT, SET_ALLOT_SIZE, SET_LOGINS, SET_COMMENT };

struct group_setting {
    const char *name;
    setting_kind kind;
    const char *help;
};

constexpr group_setting group_settings[] = {
    {"slots", SET_SLOTS, "[Num] Group's max slots"},
    {"leech_slots", SET_LEECH, "[Num] Group's max leech slots"},
    {"allot_slots", SET_ALLOT, "[Num] Group's max allotments"},
    {"max_allot_size", SET_ALLOT_SIZE, "[Kb]  Max size for the allotments given by gadmins to users from the group"},
    {"max_logins", SET_LOGINS, "[Num] Group's max simultaneous logins"},
    {"comment", SET_COMMENT, "[String] The groups comment"},
};

// Replies of one GRPCHANGE, silent in the quiet forms.
struct change_replies {
    int code;
    bool quiet;
    void record(int number, int more) const
    {
        if (!quiet) string_reply(code, number, more);
    }
    void record(int number, int more, const std::string &a) const
    {
        if (!quiet) string_reply(code, number, more, a);
    }
    void setting_list() const
    {
        for (const group_setting &s : group_settings)
            if (!quiet) string_reply(code, 414, 1, s.name, s.help);
    }
    void empty(int more) const
    {
        if (quiet) return;
        if (more) reply_part(code, "%s", "");
        else reply_final(code, "%s", "");
    }
};

int16_t *narrow_field(kv_group_record &g, setting_kind k)
{
    switch (k) {
    case SET_SLOTS: return &g.slots;
    case SET_LEECH: return &g.leech_slots;
    case SET_ALLOT: return &g.allotment_slots;
    case SET_LOGINS: return &g.max_simult;
    default: return nullptr;
    }
}

const char *narrow_log_name(setting_kind k)
{
    switch (k) {
    case SET_SLOTS: return "slots";
    case SET_LEECH: return "leech_slots";
    case SET_ALLOT: return "allot_slots";
    default: return "max simult. logins";
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Rules

int group_name_refusal(const std::string &name)
{
    if (name.empty() || name.size() > 15) return 333;
    for (size_t i = 1; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!printable(c) || c == ':' || c == ' ') return 317;
    }
    return name_rule_ok(name) ? 0 : 317;
}

int new_group_id(const std::vector<int> &used)
{
    int highest = 0;
    for (int id : used)
        if (id <= 60000 && id > highest) highest = id;
    if (highest + 100 <= 60000) return highest + 100;
    for (int id = 100; id <= 60000; id += 100) {
        bool taken = false;
        for (int u : used)
            if (u == id) taken = true;
        if (!taken) return id;
    }
    return 0;
}

bool group_setting_number(const std::string &text, int64_t lo, int64_t hi, int64_t &out)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// ---------------------------------------------------------------------------
// SITE GRPADD

int groupadd(int code, const char *args)
{
    closing_reply done;
    std::string name, desc;
    filter_name_and_text(args, name, desc);
    if (desc.empty()) desc = name;
    if (int r = group_name_refusal(name)) return r == 333 ? done.record(1, code, 333) : done.record(1, code, 317, name);

    group_file_edit edit;
    if (!edit.held()) return done.record(1, code, 318);
    if (group_name_taken(name, false)) return done.record(1, code, 319, name);
    if (load_groupfile("default.group") != 0) return done.record(1, code, 380, "default.group");
    kv_group_record g = g_accounts.group;
    g.name = name;
    g.comment = ("Added by " + actor()).substr(0, 64);
    g.description = desc;

    std::vector<int> used;
    kvpw::gr_rewind();
    while (const kvpw::gr_entry *e = kvpw::gr_next()) used.push_back(e->gr_gid);
    const int gid = new_group_id(used);
    if (gid == 0) {
        log_error("No free group id for the new group %s", name.c_str());
        return done.record(1, code, 320);
    }

    // The groupfile goes down first: nobody else can lock a group that has
    // no line yet, and a failure further on takes it away again.
    const std::string path = groupfile_path(name);
    const bool had_file = file_exists(path);
    if (update_groupfile(g) != 0) return done.text(1, 550, groupfile_not_written(name));
    kvpw::gr_entry line;
    line.gr_name = name;
    line.gr_passwd = desc;
    line.gr_gid = gid;
    int record = 0;
    if (!kvpw::gr_update(line)) record = 320;
    else if (!edit.commit()) record = 321;
    if (record) {
        if (!had_file) unlink(path.c_str());
        return done.record(1, code, record);
    }
    sysop_log("'%.23s' added group (%.15s)", actor().c_str(), name.c_str());
    return done.record(0, code, 322, name);
}

// ---------------------------------------------------------------------------
// SITE GRPDEL

int groupdel(int code, const char *args)
{
    closing_reply done;
    std::vector<std::string> w = words(args);
    std::string name = w.empty() ? std::string() : w[0].substr(0, 20);
    if (!name_rule_ok(name)) return done.record(1, code, 317, name);
    group_file_edit edit;
    if (!edit.held()) return done.record(1, code, 318);
    const kvpw::gr_entry *e = kvpw::gr_locate(name);
    if (!e) return done.record(1, code, 323, name);
    if (kvpw::gid_in_use(e->gr_gid)) return done.record(1, code, 324, name);
    if (!kvpw::gr_remove(name)) return done.record(1, code, 325);
    if (!edit.commit()) return done.record(1, code, 321);
    if (unlink(groupfile_path(name).c_str()) != 0)
        reply_part(code, "!HUnable to remove the groupfile for %s.!0", name.c_str());
    sysop_log("'%.23s' deleted group (%.15s)", actor().c_str(), name.c_str());
    return done.record(0, code, 326, name);
}

// ---------------------------------------------------------------------------
// SITE GRPREN

int group_rename(int code, const char *args)
{
    closing_reply done;
    std::vector<std::string> w = words(args);
    std::string old = w.empty() ? std::string() : w[0];
    const std::string nw = w.size() < 2 ? std::string() : w[1].substr(0, 20);
    if (nw.empty()) return done.record(1, code, 332);
    if (int r = group_name_refusal(nw)) return r == 333 ? done.record(1, code, 333) : done.record(1, code, 317, nw);

    group_file_edit edit;
    if (!edit.held()) return done.record(1, code, 318);
    kvpw::gr_entry *e = kvpw::gr_locate(old);
    if (!e) return done.record(1, code, 323, old);
    // A line put there by hand may hold a name no path may be made of.
    if (!name_rule_ok(old)) return done.record(1, code, 317, old);
    // Another capitalisation of its own name is no clash.
    if (group_name_taken(nw, strcasecmp(old.c_str(), nw.c_str()) == 0)) return done.record(1, code, 319, nw);
    if (lock_load_groupfile(old) != 0) {
        unlock_groupfile(old);
        return done.record(1, code, 488);
    }
    kv_group_record g = g_accounts.group;
    g.name = nw;
    const std::string new_path = groupfile_path(nw);
    const bool had_file = file_exists(new_path);
    if (update_groupfile(g) != 0) {
        unlock_groupfile(old);
        return done.text(1, 550, groupfile_not_written(nw));
    }
    // The line keeps its place in the file: the entry is renamed where it is.
    e->gr_name = nw;
    int record = 0;
    if (!kvpw::gr_update(*e)) record = 320;
    else if (!edit.commit()) record = 321;
    if (record) {
        if (!had_file) unlink(new_path.c_str());
        unlock_groupfile(old);
        return done.record(1, code, record);
    }
    unlink(groupfile_path(old).c_str());
    unlock_groupfile(old);

    std::vector<std::string> templates, failed;
    rename_in_userfiles(old, nw, templates, failed);
    // The session's own record follows its userfile.
    rename_in_record(g_accounts.session_user, old, nw);
    sysop_log("'%s' changed group name of (%s) to (%s)", actor().c_str(), old.c_str(), nw.c_str());
    // One reply code for the whole reply: 550 when a userfile still names
    // the old group.
    const int reply_code = failed.empty() ? code : 550;
    for (const std::string &t : templates)
        reply_part(reply_code, "WARNING : The file '%s' won't be changed since its a template file!", t.c_str());
    if (failed.empty()) return done.record(0, code, 335, old, nw);
    for (const std::string &f : failed) reply_part(550, "!HUnable to change the userfile %s.!0", f.c_str());
    string_reply(550, 335, 1, old, nw);
    return done.text(1, 550, "!H" + std::to_string(failed.size()) + " userfile(s) still name the group " + old + ".!0");
}

// ---------------------------------------------------------------------------
// SITE GRPNFO

int groupdesc(int code, const char *args)
{
    closing_reply done;
    std::string name, desc;
    filter_name_and_text(args, name, desc);
    const kv_user &me = g_accounts.session_user;
    if (!g_siteadmin.shell_operator && has_flag(me.flags, FLAG_GADMIN) && strcasecmp(name.c_str(), me.groups[0].c_str()) != 0) {
        return done.record(1, code, 330);
    }
    if (desc.empty()) return done.record(1, code, 331);
    if (!name_rule_ok(name)) return done.record(1, code, 317, name);
    group_file_edit edit;
    if (!edit.held()) return done.record(1, code, 318);
    kvpw::gr_entry *e = kvpw::gr_locate(name);
    if (!e) return done.record(1, code, 323, name);
    e->gr_passwd = desc;
    if (!kvpw::gr_update(*e)) return done.record(1, code, 320);
    if (!edit.commit()) return done.record(1, code, 321);
    // The groupfile before the answer, so that the answer tells how it went.
    if (lock_load_groupfile(name) != 0) {
        unlock_groupfile(name);
        return done.record(1, code, 488);
    }
    kv_group_record g = g_accounts.group;
    g.description = desc;
    if (update_groupfile(g) != 0) return done.text(1, 550, groupfile_not_written(name));
    sysop_log("'%.23s' changed groupnfo of (%.15s) to (%.40s)", actor().c_str(), name.c_str(), desc.c_str());
    return done.record(0, code, 329, name);
}

// ---------------------------------------------------------------------------
// SITE GRPCHANGE

int group_change(int code, const char *args, bool quiet)
{
    const change_replies out{code, quiet};
    std::vector<std::string> w = words(args);
    if (w.empty()) {
        out.record(339, 0, std::string());
        return 1;
    }
    std::string name = w[0].substr(0, 23);
    if (strncasecmp(name.c_str(), "HELP", 4) == 0) {
        out.record(413, 1);
        out.setting_list();
        out.record(7, 0);
        return 1;
    }
    if (group_lookup(name, false, false, false) != 1) {
        out.record(323, 0, name);
        return 1;
    }
    if (name.compare(0, 8, "default.") == 0) {
        out.record(415, 0);
        return 1;
    }
    if (!name_rule_ok(name)) {
        out.record(317, 0, name);
        return 1;
    }
    if (w.size() < 2) {
        if (!quiet) show_group_page(code, name);
        return 1;
    }
    const group_setting *s = nullptr;
    for (const group_setting &c : group_settings)
        if (w[1] == c.name) s = &c;
    std::string value = squeeze_spaces(rest_after(args, 2).substr(0, 1023));
    if (value.empty()) {
        if (s) {
            if (!quiet) string_reply(code, 416, 0, s->name, s->help);
        } else {
            out.record(413, 1);
            out.setting_list();
            out.empty(0);
        }
        return 1;
    }
    if (!s) {
        out.record(417, 1);
        out.record(413, 1);
        out.empty(1);
        out.setting_list();
        out.empty(0);
        return 1;
    }
    if (lock_load_groupfile(name) != 0) {
        unlock_groupfile(name);
        out.record(494, 0);
        return 1;
    }
    kv_group_record g = g_accounts.group;
    const char *me = actor().c_str();
    const char *gn = name.c_str();
    int64_t n = 0;
    if (int16_t *field = narrow_field(g, s->kind)) {
        // The field holds 16 bits: a value that does not fit is refused,
        // never cut down to another number.
        if (!group_setting_number(value, INT16_MIN, INT16_MAX, n)) {
            unlock_groupfile(name);
            out.record(430, 0);
            return 1;
        }
        const int old = *field;
        if (s->kind == SET_LOGINS)
            sysop_log("'%.23s' changed group max simult. logins for '%.23s' from '%d' to '%d'", me, gn, old,
                      static_cast<int>(n));
        else
            sysop_log("'%.23s' changed group %s for '%.23s' from '%d' to '%d'", me, narrow_log_name(s->kind), gn, old,
                      static_cast<int>(n));
        *field = static_cast<int16_t>(n);
    } else if (s->kind == SET_ALLOT_SIZE) {
        // Unsigned, and within the record's signed 64-bit field.
        if (!group_setting_number(value, 0, INT64_MAX, n)) {
            unlock_groupfile(name);
            out.record(430, 0);
            return 1;
        }
        sysop_log("'%.23s' changed group max_allot_size for '%.23s' from '%" PRIu64 "' to '%" PRIu64 "'", me, gn,
                  static_cast<uint64_t>(g.max_allotment), static_cast<uint64_t>(n));
        g.max_allotment = n;
    } else {
        // One line of the groupfile: no control characters.
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7f) {
                unlock_groupfile(name);
                out.record(430, 0);
                return 1;
            }
        value = value.substr(0, 64);
        sysop_log("'%.23s' changed comment for '%.23s' from '%.50s' to '%.50s'", me, gn, g.comment.c_str(),
                  value.c_str());
        g.comment = value;
    }
    if (update_groupfile(g) != 0) {
        if (!quiet) reply_final(550, "%s", groupfile_not_written(name).c_str());
        return 1;
    }
    out.record(7, 0);
    return 0;
}

int group_change_list(const char *text)
{
    // Words with where they end, to find the text after the closing word.
    std::vector<std::string> w;
    std::vector<size_t> ends;
    const std::string t = text ? text : "";
    for (size_t p = 0; p < t.size();) {
        while (p < t.size() && t[p] == ' ') ++p;
        size_t b = p;
        while (p < t.size() && t[p] != ' ') ++p;
        if (p > b) {
            w.push_back(t.substr(b, p - b));
            ends.push_back(p);
        }
    }
    size_t close = w.size();
    for (size_t i = 0; i < w.size(); ++i)
        if (w[i][0] == '}') {
            close = i;
            break;
        }
    if (w.empty() || close == w.size() || close > 30) {
        string_reply(530, 587, 0);
        return 1;
    }
    const std::string change = t.substr(std::min(ends[close] + 1, t.size()));
    bool any = false;
    for (size_t i = close; i-- > 0;) {
        std::string arg = (w[i] + " " + change).substr(0, 1023);
        bool changed = group_change(200, arg.c_str(), true) == 0;
        any = any || changed;
        string_reply(200, changed ? 412 : 411, 1, w[i]);
    }
    string_reply(200, 406, 0);
    return any ? 0 : 1;
}

int group_change_all(const char *text)
{
    const std::string dir = g_core.data_path + "/groups";
    // The names first: the rewrites below add and rename entries of the
    // directory that is being read.
    std::vector<std::string> names;
    {
        kv::unique_dir d(opendir(dir.c_str()));
        if (!d) {
            string_reply(200, 299, 0, dir);
            return 1;
        }
        while (struct dirent *e = readdir(d.get())) names.emplace_back(e->d_name);
    }
    int count = 0;
    for (const std::string &name : names) {
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (strncasecmp(name.c_str(), "default.", 8) == 0) continue;
        if (name.size() > 5 && strcasecmp(name.c_str() + name.size() - 5, ".lock") == 0) continue;
        if (load_groupfile(name) != 0) continue;
        std::string arg = name + " " + (text ? text : "");
        if (group_change(200, arg.c_str(), true) == 0) ++count;
    }
    string_reply(200, 586, 0, count);
    return count > 0 ? 0 : 1;
}

int site_grpchange(int code, const char *args)
{
    const char *a = args ? args : "";
    if (a[0] == '{' && a[1] == ' ') return group_change_list(a + 2);
    if (a[0] == '*' && a[1] == ' ') return group_change_all(a + 2);
    return group_change(code, a, false);
}
