// kvsite account commands: adduser, passwd, addgroup, users; and the first
// accounts of a new site for init. All changes go through the server's own
// account code (userfiles, password and group files, hashes).
#include "kvsite.h"
#include "accounts/names.h"
#include "accounts/membership.h"
#include "siteadmin/useradmin.h"
#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/password.h"
#include "accounts/pwfile.h"
#include "accounts/userfile.h"
#include "config/config.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/raii.h"
#include "text/strings.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Counted in bytes by password_usable. The 16 characters that random_password makes stay below it.
constexpr size_t max_password = 20;   // what SITE PASSWD and ADDUSER keep

// Opens the site for an account command: configuration, strings (for the
// library's replies), replies on stderr.
bool open_site(kvsite_site &site)
{
    if (!kvsite_open_site(kvsite_config_path(), site)) return false;
    g_reply.control_fd = 2;
    // The strings are optional here: when the file cannot be read the command still runs.
    // control_fd is set first, so that replies have somewhere to go from the first server call on.
    if (access(site.strings_file.c_str(), R_OK) == 0) load_strings(site.strings_file);
    return true;
}

// True means that why is still empty at the end, so the caller must pass an empty string: text
// left from an earlier call would make a good name fail. On a refusal, why holds the first rule
// that was broken.
bool valid_user_name(const std::string &name, std::string &why)
{
    // The empty name has to be caught first, because the next test reads name[0]. The upper limit
    // matches the 23 column NAME field of run_users.
    if (name.empty() || name.size() > 23) why = "a name has 1 to 23 characters";
    else if (name[0] == '-') why = "a name may not begin with \"-\"";
    else if (!name_rule_ok(name))
        why = "a name may not begin with \".\" or \"default.\", end in .lock, or hold blanks, control characters "
              "or any of / : \\ ' %";
    return why.empty();
}

// Works like valid_user_name, with the same need for an empty why. The limit of 15 matches the
// GROUP column of run_users.
bool valid_group_name(const std::string &name, std::string &why)
{
    if (name.empty() || name.size() > 15) why = "a group name has 1 to 15 characters";
    else if (!name_rule_ok(name))
        why = "a group name may not begin with \".\" or \"default.\", end in .lock, or hold blanks, control "
              "characters or any of / : \\ ' %";
    return why.empty();
}

// A name counts as taken when either the password file or a userfile knows it, so a userfile
// without a password line still blocks a new account. The password file is closed before the
// userfile is looked for, whatever the first lookup found.
bool account_exists(const std::string &name)
{
    kvpw::pw_entry e;
    bool in_passwd = kvpw::getpwnam(name, e);
    kvpw::endpwent();
    return in_passwd || userfile_exists(name);
}

// Reads a password from the terminal (twice, without echo) or one line of
// standard input.
bool read_password(std::string &out)
{
    // Returns false only when input ends before a single character. An empty line is a success
    // with an empty string, which password_usable refuses later, and a last line without a newline
    // is accepted. One trailing carriage return is dropped, so "abc\r\n" gives "abc".
    auto read_line = [](std::string &line) {
        line.clear();
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return c != EOF || !line.empty();
    };
    // Piped input is read once, with no prompt and no repeat, so that a script can supply the
    // password as a single line.
    if (!isatty(0)) return read_line(out);
    struct termios saved, quiet;
    if (tcgetattr(0, &saved) != 0) return false;
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::string again;
    std::fprintf(stderr, "Password: ");
    // TCSAFLUSH also discards what was typed before echo went off, so that stray keys do not
    // become part of the password.
    tcsetattr(0, TCSAFLUSH, &quiet);
    bool ok = read_line(out);
    std::fprintf(stderr, "\nAgain: ");
    ok = ok && read_line(again);
    // Reached after a failed read too, because the reads above only clear ok instead of returning;
    // otherwise the shell would be left without echo.
    tcsetattr(0, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
    if (ok && out != again) {
        kvsite_error("the passwords differ");
        return false;
    }
    return ok;
}

bool password_usable(const std::string &password)
{
    // size() counts bytes, so a letter that takes two bytes in UTF-8 uses up two of the 20.
    if (password.empty() || password.size() > max_password) {
        kvsite_error("a password has 1 to %zu characters", max_password);
        return false;
    }
    return true;
}

// A random password of letters and digits holding each kind at least once.
bool random_password(std::string &out)
{
    // The set has 57 characters and leaves out l, I, O, 0 and 1, which are easily misread when the
    // password is copied by hand.
    static const char set[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const size_t n = sizeof set - 1;
    // A draw that lacks a kind is thrown away whole rather than patched, which keeps every
    // position random. Roughly one draw in eleven has no digit, so a few tries are normal, and 100
    // failures in a row end in false.
    for (int tries = 0; tries < 100; ++tries) {
        out.clear();
        while (out.size() < 16) {
            unsigned char b;
            if (RAND_bytes(&b, 1) != 1) return false;
            // With n = 57 the limit is 256 - 28 = 228. Bytes 0 to 227 cover the set exactly four
            // times, and 228 to 255 are drawn again. A byte of 60, for example, gives 60 % 57 = 3,
            // the letter d.
            if (b >= 256 - 256 % n) continue;   // no bias towards the first letters
            out += set[b % n];
        }
        bool lower = false, upper = false, digit = false;
        for (char c : out) {
            lower |= std::islower(static_cast<unsigned char>(c)) != 0;
            upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
            digit |= std::isdigit(static_cast<unsigned char>(c)) != 0;
        }
        if (lower && upper && digit) return true;
    }
    return false;
}

// The request that run_adduser and kvsite_init_accounts fill in and add_account carries out. flags
// holds bare flag characters without a "+", and the order of groups matters because the first
// becomes the primary group.
struct new_account {
    std::string name, password, flags;
    std::vector<std::string> groups, masks;
};

// Adds an account through the server's own SITE ADDUSER, then puts it in
// its groups (SITE CHGRP) with the first as the primary group, and adds
// the flags (SITE CHANGE flags), as the operator at the shell. What the
// shell form adds to the command (groups, flags, masks) is checked before
// anything is written, so a refusal leaves no half-made account. Returns
// 0, or 1 after printing the problem; the server's replies go to stderr.
int add_account(const new_account &a)
{
    std::string why;
    if (!valid_user_name(a.name, why)) {
        kvsite_error("%s: %s", a.name.c_str(), why.c_str());
        return 1;
    }
    // Comes after the name check, so that a name with a slash in it is refused before it is used
    // to look for a userfile.
    if (account_exists(a.name)) {
        kvsite_error("%s: the account exists already", a.name.c_str());
        return 1;
    }
    if (!password_usable(a.password)) return 1;
    // The password becomes one word of the blank-separated command built below; a blank inside it
    // would turn its tail into a further argument.
    if (a.password.find_first_of(" \t\r\n") != std::string::npos) {
        kvsite_error("a password may not hold blanks");
        return 1;
    }
    std::vector<std::string> groups;
    int primary_gid = -1;
    for (const std::string &g : a.groups) {
        std::string stored = g;
        // The lookup gets a copy because it may replace the name with the spelling of the group
        // file. That copy, not the caller's text, is what is compared, stored and joined from here
        // on.
        if (group_lookup(stored, false, false, false) != 1) {
            kvsite_error("%s: no such group in %s", g.c_str(), g_core.grp_path.c_str());
            return 1;
        }
        // Repeated groups are dropped before the limit is tested, so "-g staff -g staff" counts as
        // one. Joining twice would also matter later, since the group change toggles membership.
        if (std::find(groups.begin(), groups.end(), stored) != groups.end()) continue;
        // load_groupfile leaves its result in g_accounts.group. The refusal needs a groupfile that
        // loads and shows 0 slots; one that does not load passes this test.
        if (load_groupfile(stored) == 0 && g_accounts.group.slots == 0) {
            kvsite_error("%s: the group has no free slot", stored.c_str());
            return 1;
        }
        // Only the first accepted group sets the primary id. If its entry is not found,
        // primary_gid stays -1 and the step that sets the primary group is skipped below.
        if (groups.empty()) {
            std::string n = stored;
            if (kvpw::gr_entry *e = kvpw::gr_locate(n)) primary_gid = e->gr_gid;
        }
        groups.push_back(stored);
    }
    if (groups.size() > KV_GROUPS) {
        kvsite_error("an account has at most %d groups", KV_GROUPS);
        return 1;
    }
    if (a.masks.size() > 5) {
        kvsite_error("an account is added with at most 5 masks (add more with addip)");
        return 1;
    }
    // Blanks are refused for the same reason as in the password: each mask is one word of the
    // command. The 39 characters include the ident and the "@".
    for (const std::string &m : a.masks)
        if (m.find('@') == std::string::npos || m.size() > 39 || m.find_first_of(" \t\r\n") != std::string::npos) {
            kvsite_error("%s: a mask reads ident@host (at most 39 characters)", m.c_str());
            return 1;
        }
    std::string flags;
    for (char c : a.flags) {
        if (c == '2' || c == '6') {
            kvsite_error("flag %c is not given here (use chgadmin, or deluser)", c);
            return 1;
        }
        flags += c;
    }
    {
        std::string probe;
        // The flags are applied to an empty scratch string, so that the combination can be judged
        // as the server's own code would read it, with no account touched yet.
        change_flags(probe, ("+" + flags).c_str());
        if (has_flag(probe, FLAG_ANONYMOUS) && (has_flag(probe, FLAG_SITEOP) || has_flag(probe, FLAG_GADMIN))) {
            kvsite_error("an anonymous account cannot be siteop or gadmin");
            return 1;
        }
    }

    // Everything above only reads and checks; writing starts below. The server routines learn who
    // is acting from these globals, not from an argument, so they must be set before the first
    // call. They stay set after the return.
    g_siteadmin.shell_operator = true;
    kv_user &me = g_accounts.session_user;
    me.name = "kvsite";
    me.flags = "1";
    std::string args = a.name + " " + a.password;
    for (const std::string &m : a.masks) args += " " + m;
    int r = site_adduser(200, args.c_str());
    // Flushed before the result is looked at, so that the server's own reason appears ahead of the
    // message below.
    reply_flush();
    if (r != 0) {
        kvsite_error("%s: the account was not added", a.name.c_str());
        return 1;
    }
    // Groups the template gave already are not toggled off again.
    if (load_userfile(a.name) != 0) {
        kvsite_error("%s: cannot read the new userfile", a.name.c_str());
        return 1;
    }
    // If the template already gave staff and the request is staff and guests, join becomes "
    // guests". The groups held are read from g_accounts.work, which load_userfile has just filled.
    std::string join;
    for (const std::string &g : groups) {
        bool held = false;
        for (int i = 0; i < KV_GROUPS; ++i) held |= g_accounts.work.groups[i] == g;
        if (!held) join += " " + g;
    }
    // The steps run in this order and stop at the first failure: join the groups, make the first
    // one primary, set the flags. A failure here leaves the account in place, and the return of 1
    // keeps the caller from reporting success.
    bool ok = true;
    if (!join.empty()) ok = chgrp(200, (a.name + join).c_str(), true) == 0;
    if (ok && primary_gid >= 0) ok = ch_usergrp(200, static_cast<unsigned>(primary_gid), a.name.c_str()) == 0;
    if (ok && !flags.empty()) ok = site_change(200, (a.name + " flags +" + flags).c_str()) == 0;
    reply_flush();
    if (!ok) {
        kvsite_error("%s: added, but its groups or flags could not all be set (see above)", a.name.c_str());
        return 1;
    }
    return 0;
}

int run_adduser(int argc, char **argv)
{
    new_account a;
    bool have_password = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so that the loop does not read it again as
        // a name. It fails when the option comes last. The value is taken as it stands, even when
        // it begins with "-".
        auto value = [&](std::string &to) {
            if (i + 1 >= argc) return false;
            to = argv[++i];
            return true;
        };
        std::string v;
        // Each option may be repeated: groups and masks pile up in the order given, and "-f 3 -f
        // 7" adds up to the flags "37".
        if (arg == "-g" || arg == "-f" || arg == "-m") {
            if (!value(v)) return kvsite_usage("adduser");
            if (arg == "-g") a.groups.push_back(v);
            else if (arg == "-m") a.masks.push_back(v);
            else a.flags += v;
        } else if (!arg.empty() && arg[0] == '-') {
            return kvsite_usage("adduser");
        } else if (a.name.empty()) {
            a.name = arg;
        } else if (!have_password) {
            // Tracked with a flag of its own, so that an empty password argument counts as given
            // and is refused later, instead of causing a prompt.
            a.password = arg;
            have_password = true;
        } else {
            return kvsite_usage("adduser");
        }
    }
    if (a.name.empty()) return kvsite_usage("adduser");
    kvsite_site site;
    if (!open_site(site)) return 1;
    // Asked for after the usage check and the opening of the site, so that nobody types a password
    // for a command that could not run.
    if (!have_password && !read_password(a.password)) return 1;
    if (add_account(a) != 0) return 1;
    kvpw::pw_entry e;
    // Read back from the password file, because the uid, gid and home were chosen by the server
    // code and are not known here.
    kvpw::getpwnam(a.name, e);
    kvpw::endpwent();
    std::printf("added %s (uid %u, gid %u, home %s)\n", a.name.c_str(), e.pw_uid, e.pw_gid, e.pw_dir.c_str());
    return 0;
}

int run_passwd(int argc, char **argv)
{
    if (argc < 2 || argc > 3) return kvsite_usage("passwd");
    std::string name = argv[1], password;
    kvsite_site site;
    if (!open_site(site)) return 1;
    if (argc == 3) password = argv[2];
    else if (!read_password(password)) return 1;
    if (!password_usable(password)) return 1;
    std::string hash;
    if (hash_password(password, hash) != 0) {
        kvsite_error("no random bytes for a salt");
        return 1;
    }
    // The name is not looked up beforehand: an unknown account comes back from the update itself
    // as 99, and a password file locked elsewhere as 93. Other failures are explained through
    // errno.
    switch (set_password_field(name, hash)) {
    case 0:
        std::printf("password of %s changed\n", name.c_str());
        return 0;
    case 99: kvsite_error("%s: no such account in %s", name.c_str(), g_core.pwd_path.c_str()); break;
    case 93: kvsite_error("%s is locked by another process", g_core.pwd_path.c_str()); break;
    default: kvsite_error("cannot update %s: %s", g_core.pwd_path.c_str(), std::strerror(errno)); break;
    }
    return 1;
}

// Group ids go in steps of 100 up to 60000: the highest plus 100, else the
// lowest free step.
int next_group_id()
{
    // Walks the group file through gr_rewind and gr_next, so the caller must have it open;
    // run_addgroup also holds the lock, which keeps the answer valid until the entry is written.
    std::vector<int> used;
    int highest = 0;
    kvpw::gr_rewind();
    while (kvpw::gr_entry *e = kvpw::gr_next()) {
        used.push_back(e->gr_gid);
        // Ids above 60000 do not push the highest up, but they are still remembered in used.
        if (e->gr_gid <= 60000) highest = std::max(highest, e->gr_gid);
    }
    // Integer division rounds down to a step: a highest id of 250 gives 200 + 100 = 300, and an
    // empty file gives 100. A highest of 60000 gives 60100, which is past the end, so the search
    // for a gap below takes over.
    int id = (highest / 100) * 100 + 100;
    if (id <= 60000) return id;
    for (id = 100; id <= 60000; id += 100)
        if (std::find(used.begin(), used.end(), id) == used.end()) return id;
    return -1;
}

int run_addgroup(int argc, char **argv)
{
    if (argc < 2) return kvsite_usage("addgroup");
    std::string name = argv[1], description;
    for (int i = 2; i < argc; ++i) description += (i > 2 ? " " : "") + std::string(argv[i]);
    std::string why;
    if (!valid_group_name(name, why)) {
        kvsite_error("%s: %s", name.c_str(), why.c_str());
        return 1;
    }
    // A colon separates the fields of a group file line and a newline ends it, so either would
    // break the entry.
    for (unsigned char c : description)
        if (c < ' ' || c == ':' || c == 0x7f) {
            kvsite_error("a description may not hold : or control characters");
            return 1;
        }
    if (description.empty()) description = name;
    // Cut to 40 bytes without a message. The cut text goes into both the group file and the
    // groupfile.
    description = description.substr(0, 40);
    kvsite_site site;
    if (!open_site(site)) return 1;

    std::string probe = name;
    if (group_lookup(probe, true, false, false) != 0) {
        kvsite_error("%s: the group exists already (as %s)", name.c_str(), probe.c_str());
        return 1;
    }
    // The lock is taken before the id is chosen and kept until the file is written, so that two
    // runs at once cannot pick the same id.
    if (kvpw::gr_lock_open() != 0) {
        kvsite_error("cannot lock and open %s", g_core.grp_path.c_str());
        return 1;
    }
    int gid = next_group_id();
    kvpw::gr_entry e{name, description, gid, 0};
    // With no free id gr_update is not reached. Both failures give the lock back before returning.
    if (gid < 0 || !kvpw::gr_update(e)) {
        kvpw::gr_unlock();
        kvsite_error("cannot add %s: %s", name.c_str(), gid < 0 ? "no free group id" : "bad entry");
        return 1;
    }
    if (kvpw::gr_close_unlock() != 0) {
        kvpw::gr_unlock();
        kvsite_error("cannot write %s", g_core.grp_path.c_str());
        return 1;
    }
    // The entry is in the group file by now; what follows makes the groupfile that holds the
    // group's settings.
    if (lock_groupfile(name) != 0) {
        kvsite_error("cannot lock the groupfile of %s", name.c_str());
        return 1;
    }
    load_groupfile("default.group");   // a missing template leaves the cleared values
    // A copy of the loaded template: name, comment and description are replaced, while the other
    // values, such as the slots, are taken over.
    kv_group_record g = g_accounts.group;
    g.name = name;
    g.comment = "Added by kvsite";
    g.description = description;
    if (update_groupfile(g) != 0) {
        kvsite_error("cannot write %s", groupfile_path(name).c_str());
        return 1;
    }
    std::printf("added group %s (gid %d)\n", name.c_str(), gid);
    return 0;
}

int run_users(int argc, char **)
{
    if (argc != 1) return kvsite_usage("users");
    kvsite_site site;
    if (!open_site(site)) return 1;
    std::vector<std::string> names;
    {
        kv::unique_dir dir(::opendir((g_core.data_path + "/users").c_str()));
        if (!dir) {
            kvsite_error("cannot read %s/users: %s", g_core.data_path.c_str(), std::strerror(errno));
            return 1;
        }
        while (struct dirent *d = ::readdir(dir.get())) {
            std::string n = d->d_name;
            std::string why;
            // The folder also holds ".", "..", the default.user template and possibly lock files;
            // the name rule filters these out, and its reason is not shown.
            if (valid_user_name(n, why) && userfile_exists(n)) names.push_back(n);
        }
    }
    std::sort(names.begin(), names.end());
    std::printf("%-23s %5s %-15s %-10s %s\n", "NAME", "UID", "GROUP", "FLAGS", "ADDED BY");
    for (const std::string &n : names) {
        if (load_userfile(n) != 0) continue;
        // Refers to the shared record that the next load_userfile overwrites, so it is good for
        // this turn of the loop only.
        const kv_user &u = g_accounts.work;
        kvpw::pw_entry e;
        // An account without a password line is still listed, with "-" as its uid.
        bool pw = kvpw::getpwnam(n, e);
        std::string uid = pw ? std::to_string(e.pw_uid) : "-";
        std::printf("%-23s %5s %-15s %-10s %s%s\n", n.c_str(), uid.c_str(), u.groups[0].empty() ? "-" : u.groups[0].c_str(),
                    u.flags.empty() ? "-" : u.flags.c_str(), u.added_by.c_str(),
                    has_flag(u.flags, FLAG_DELETED) ? " (deleted)" : "");
    }
    kvpw::endpwent();
    std::printf("%zu account%s\n", names.size(), names.size() == 1 ? "" : "s");
    return 0;
}

} // namespace

// Returns 0 or -1. The templates come first because add_account creates the siteop through the
// server's code, which starts a new account from them. The siteop name is not tested here;
// add_account refuses a bad or existing one.
int kvsite_init_accounts(const kvsite_site &site, const std::string &siteop)
{
    // The session paths point at the site already (kvsite_open_site).
    g_reply.control_fd = 2;
    // The account templates, when the site data brought none.
    std::string user_tmpl = g_core.data_path + "/users/default.user";
    // A template that is there already is left as it is, whatever it contains.
    if (access(user_tmpl.c_str(), F_OK) != 0) {
        kv_user t;
        t.name = "default.user";
        t.comment = "Template for new accounts";
        t.added_by = "kvsite";
        if (kv::atomic_write_file(user_tmpl, format_userfile(t) + "HOMEDIR /site\n", 0644) != 0) {
            kvsite_error("cannot write %s: %s", user_tmpl.c_str(), std::strerror(errno));
            return -1;
        }
    }
    std::string group_tmpl = g_core.data_path + "/groups/default.group";
    if (access(group_tmpl.c_str(), F_OK) != 0) {
        kv_group_record g;
        g.name = "default.group";
        g.comment = "Template for new groups";
        if (kv::atomic_write_file(group_tmpl, format_groupfile(g), 0644) != 0) {
            kvsite_error("cannot write %s: %s", group_tmpl.c_str(), std::strerror(errno));
            return -1;
        }
    }
    // The first siteop: flags 1 and 3, local logins only; the password is
    // shown once here and kept only as its hash.
    new_account a;
    a.name = siteop;
    a.flags = "13";
    a.masks = {"*@127.0.0.1"};
    // The result has 16 letters and digits without blanks, so it meets the password rules of
    // add_account.
    if (!random_password(a.password)) {
        kvsite_error("no random bytes for a password");
        return -1;
    }
    if (add_account(a) != 0) return -1;
    // Printed after add_account has succeeded, so that the password shown belongs to an account
    // that was set up in full.
    std::printf("siteop account  %s, password %s (shown only now; change it with \"kvsite -r %s passwd %s\")\n",
                a.name.c_str(), a.password.c_str(), site.config_path.c_str(), a.name.c_str());
    return 0;
}

KVSITE_COMMAND(adduser, "adduser", "NAME [PASSWORD] [-g GROUP]... [-f FLAGS] [-m IDENT@HOST]...",
               "add an account (the password is asked for when not given)", run_adduser);
KVSITE_COMMAND(passwd, "passwd", "NAME [PASSWORD]", "set the password of an account", run_passwd);
KVSITE_COMMAND(addgroup, "addgroup", "NAME [DESCRIPTION...]", "add a group to the group file, with its groupfile",
               run_addgroup);
KVSITE_COMMAND(users, "users", "", "list the accounts of the site", run_users);
