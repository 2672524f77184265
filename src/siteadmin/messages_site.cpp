// SITE MSG: reading, keeping and removing one's messages, and sending to
// one account, to every account ("*"), to a group's members ("=group") or
// to a list of names ("{a b c}"), each form behind its own right.
#include "siteadmin/usercmds.h"
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/messages.h"
#include "accounts/names.h"
#include "accounts/permission.h"
#include "accounts/userfile.h"
#include "core/session.h"
#include "text/strings.h"

namespace {

std::string trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Sends text to each name as continuation lines, then the closing record.
int send_to_all(int code, const std::vector<std::string> &names, const std::string &text)
{
    // Checked once ahead of the loop, so a missing text gets a single 451 instead of one reply per
    // name. An empty list of names passes through and still ends with record 7.
    if (text.empty()) {
        string_reply(code, 451, 0);
        return 1;
    }
    for (const std::string &n : names) send_msg(code, (n + " " + text).c_str(), 1, true);
    string_reply(code, 7, 0);
    return 0;
}

} // namespace

// An unreadable directory and one without accounts both give an empty list; only readable, which
// may be null, tells them apart.
std::vector<std::string> account_names(bool *readable)
{
    std::vector<std::string> out;
    const std::string dir = g_core.data_path + "/users";
    kv::unique_dir d(::opendir(dir.c_str()));
    if (readable) *readable = static_cast<bool>(d);
    if (!d) return out;
    while (dirent *de = ::readdir(d.get())) {
        std::string name = de->d_name;
        if (name.size() > 23 || !name_rule_ok(name)) continue; // lock files, templates, dot files
        struct stat st {};
        // Looked up relative to the open directory and without following links, so a symbolic link
        // is skipped even when it points to a regular file.
        if (::fstatat(dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back(std::move(name));
    }
    // readdir promises no order; sorting gives callers the same byte order every time, capitals
    // before small letters.
    std::sort(out.begin(), out.end());
    return out;
}

int site_msg(int code, const char *args)
{
    const std::string a = trimmed(args ? args : "");
    if (a.empty()) return read_messages(code);
    // The keywords must be the whole argument: "save hello" falls through to the last line as an
    // ordinary message.
    if (a == "save") return save_messages(code);
    if (a == "del") return delete_read_messages(code);

    if (a[0] == '{') {
        if (!check_permission("-msg{", false, 0)) return 1;
        size_t close = a.find('}');
        if (close == std::string::npos) {
            string_reply(code, 451, 0);
            return 1;
        }
        std::vector<std::string> names;
        std::string cur;
        // For "{a b,c} hi" close is 6, so the five characters "a b,c" are split into a, b and c.
        // Runs of separators yield no empty names.
        for (char c : a.substr(1, close - 1)) {
            if (c == ' ' || c == '\t' || c == ',') {
                if (!cur.empty()) names.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // The last name has no separator behind it, so the loop leaves it in cur.
        if (!cur.empty()) names.push_back(cur);
        return send_to_all(code, names, trimmed(std::string_view(a).substr(close + 1)));
    }

    // The argument is trimmed and not empty here, so first holds at least one character and
    // first[0] below is valid.
    size_t end = a.find_first_of(" \t");
    const std::string first = a.substr(0, end);
    const std::string text = end == std::string::npos ? std::string() : trimmed(std::string_view(a).substr(end));
    if (first == "*") {
        if (!check_permission("-msg*", false, 0)) return 1;
        return send_to_all(code, account_names(), text);
    }
    if (first[0] == '=') {
        if (!check_permission("-msg=", false, 0)) return 1;
        std::string group = first.substr(1);
        if (group.empty() || group_lookup(group, true, false, true) == 0) {
            string_reply(code, 323, 0, group);
            return 1;
        }
        if (text.empty()) {
            string_reply(code, 451, 0);
            return 1;
        }
        std::vector<std::string> members;
        // is_member is given only the group, so the load of that user has to come first; a
        // userfile that does not load is left out.
        for (const std::string &n : account_names())
            if (load_userfile(n) == 0 && is_member(group)) members.push_back(n);
        return send_to_all(code, members, text);
    }
    // Passes the whole argument, in the same "name text" form that send_to_all builds for each
    // name.
    return send_msg(code, a.c_str(), 1);
}
