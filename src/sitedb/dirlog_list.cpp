// Readers of the directory log: SITE NEW through the new.body template and
// SITE SEARCH. They take no lock; a record half-written by another session
// is only shown.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <vector>
#include "accounts/pwfile.h"
#include "core/words.h"
#include "config/config.h"
#include "accounts/permission.h"
#include "core/reply.h"
#include "core/session.h"
#include "text/templates.h"
#include "fsview/path.h"
#include "sitedb/dirlog.h"
#include "text/format.h"
#include "text/strings.h"

namespace {

// Turns dirlog records into reply lines for two listings. site_new frames show_new_dirs, which
// walks from the newest record back and expands each new.body line through the slots of g_listing;
// site_search walks from the oldest record on and wants every word somewhere in the path. Both
// leave out paths that private_path_allowed refuses, and both stop quietly at the first record
// that can't be read. The record count comes from the file size, so a partial record at the end is
// ignored.
std::string lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool starts_with_nocase(const std::string &text, const std::string &prefix)
{
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// "/a/b" gives "b"; a path without a slash comes back whole.
std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string dirlog_size_column(uint16_t files, uint64_t bytes)
{
    // This text is 11 characters wide, as is the usual filled column, so listings stay aligned: 12
    // files of 52428800 bytes give " 12F  51.2M".
    if (files == 0) return "   =Empty= ";
    char size[64], col[96];
    if (bytes > 1073741824ULL)
        std::snprintf(size, sizeof size, "%3.3fG", static_cast<double>(bytes) / 1073741824.0);
    else
        std::snprintf(size, sizeof size, "%3.1fM", static_cast<double>(bytes) / 1024000.0);
    std::snprintf(col, sizeof col, "%3dF%7.7s", static_cast<int>(files), size);
    return col;
}

std::string expand_new_body(const std::string &line, const std::string (&slots)[10])
{
    // All ten slots are overwritten before the expansion, so nothing from the previous directory
    // can show through an unused slot.
    for (int n = 0; n < 10; ++n) g_listing.set_slot(n, slots[n]);
    return expand_cookies(200, line);
}

int show_new_dirs(int code, const char *prefix, int count)
{
    if (count < 1) count = 10;
    // The added slash limits "." to what lies below the current directory: from "/x/a" it accepts
    // "/x/a/new" but not the sibling "/x/ab".
    std::string want = prefix && std::strcmp(prefix, ".") == 0 ? current_directory() + "/" : home_directory();
    kv::unique_fd fd(::open(dirlog_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return 0;

    std::vector<std::string> body = template_lines("new.body");
    int64_t now = site_now();
    int shown = 0;
    // Integer division finds the last whole record: 1000 bytes hold three, so the walk starts at
    // index 2 and the last 136 bytes are ignored. An empty file starts at -1 and shows nothing.
    for (off_t i = st.st_size / static_cast<off_t>(DIRLOG_RECORD_SIZE) - 1; i >= 0 && shown < count; --i) {
        dirlog_record rec;
        if (dirlog_read_record(fd.get(), i * static_cast<off_t>(DIRLOG_RECORD_SIZE), rec) != 0) break;
        // Skipped records don't count towards the limit, so the walk goes further back to fill it.
        // Unnuked directories are listed like new ones.
        if (rec.status == DIRLOG_NUKED || rec.status == DIRLOG_DELETED) continue;
        std::string dir = dirlog_name(rec);
        if (!private_path_allowed(dir) || !starts_with_nocase(dir, want)) continue;
        ++shown;
        std::string slots[10];
        slots[0] = dir;
        slots[1] = last_component(dir);
        slots[2] = dirlog_size_column(rec.files, rec.bytes);
        slots[3] = kvpw::uid_name(rec.uploader);
        slots[4] = age_text_at(rec.uptime, now);
        slots[5] = kvpw::gid_name(rec.group);
        g_listing.counter = static_cast<uint32_t>(shown);
        for (const std::string &line : body) reply_part(code, "%s", expand_new_body(line, slots).c_str());
    }
    return shown;
}

int site_new(int code, const char *args)
{
    int count = 10;
    const char *prefix = nullptr;
    std::vector<std::string> w = split_words(args ? args : "");
    for (const std::string &word : w) {
        // Words may come in any order and the last number wins; "0" falls back to 10 in
        // show_new_dirs. Other words are ignored.
        if (word == ".") prefix = ".";
        else if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) count = std::atoi(word.c_str());
    }
    show_text_file(code, "new.head");
    show_new_dirs(code, prefix, count);
    show_text_file(code, "new.foot");
    string_reply(code, 7, 0);
    return 0;
}

int site_search(int code, const char *args)
{
    std::string text = args ? args : "";
    kv::unique_fd fd(::open(dirlog_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        reply_errno(code, "dirlog");
        return 1;
    }
    string_reply(code, 259, 1, text);
    std::vector<std::string> words = split_words(lower(text));
    std::string home = home_directory();
    struct stat st {};
    int found = 0;
    // If the size can't be read, the search runs over zero records and still sends its closing
    // line.
    off_t records = fstat(fd.get(), &st) == 0 ? st.st_size / static_cast<off_t>(DIRLOG_RECORD_SIZE) : 0;
    for (off_t i = 0; i < records; ++i) {
        dirlog_record rec;
        if (dirlog_read_record(fd.get(), i * static_cast<off_t>(DIRLOG_RECORD_SIZE), rec) != 0) break;
        std::string dir = dirlog_name(rec);
        if (!private_path_allowed(dir) || !path_within(dir, home)) continue;
        std::string folded = lower(dir);
        bool all = true;
        // Words are matched as substrings in any order, both sides in lower case. Without words,
        // every visible path matches.
        for (const std::string &w : words)
            if (folded.find(w) == std::string::npos) { all = false; break; }
        if (!all) continue;
        std::string state;
        // The nuked mark takes precedence over the file count and size.
        if (rec.status == DIRLOG_NUKED) {
            state = "!f*NUKED*";
        } else if (rec.files != 0) {
            char buf[256];
            std::snprintf(buf, sizeof buf, "!C(!E%dF!C/!E%.1fM!C/!E%s!C)", static_cast<int>(rec.files),
                          static_cast<double>(rec.bytes) / 1024000.0, kvpw::uid_name(rec.uploader).c_str());
            state = buf;
        } else {
            state = "!b=Empty=";
        }
        string_reply(code, 260, 1, client_path(dir), state);
        ++found;
    }
    string_reply(code, 261, 0, found);
    return 0;
}
