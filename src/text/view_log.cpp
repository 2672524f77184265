// Log files listed to the client (SITE SYSLOG, ERRLOG, REQLOG, LOGINS), with
// the strings file's replies for a missing, empty or damaged log.
#include "text/view_log.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/session.h"
#include "sys/privilege.h"
#include "sys/raii.h"
#include "text/strings.h"
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool all_digits(const std::string &word)
{
    if (word.empty()) return false;
    for (char c : word)
        if (c < '0' || c > '9') return false;
    return true;
}

// Leading decimal number of a word (0 without digits), kept inside int.
int to_int(const std::string &word)
{
    long v = std::strtol(word.c_str(), nullptr, 10);
    if (v > INT_MAX / 2) return INT_MAX / 2;
    if (v < INT_MIN / 2) return INT_MIN / 2;
    return static_cast<int>(v);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Next blank-separated word of text from pos; empty at the end.
std::string next_word(const char *text, size_t &pos)
{
    while (text[pos] && is_blank(text[pos])) ++pos;
    size_t start = pos;
    while (text[pos] && !is_blank(text[pos])) ++pos;
    return std::string(text + start, pos - start);
}

// Midnight (local time) of the day named by a time-stamp line: its second,
// third and fifth blank-separated words. 1 and sets midnight when it could
// be made, 0 when a word is missing, -1 when the date cannot be represented.
int line_midnight(const char *line, time_t &midnight)
{
    std::string words[5];
    size_t pos = 0;
    int n = 0;
    for (; n < 5; ++n) {
        while (line[pos] == ' ') ++pos;
        if (!line[pos]) break;
        size_t start = pos;
        while (line[pos] && line[pos] != ' ') ++pos;
        words[n].assign(line + start, pos - start);
    }
    if (n < 5) return 0;

    int month = 0; // a name not in the list counts as January
    for (int i = 0; i < 12; ++i)
        if (words[1] == month_names[i]) {
            month = i;
            break;
        }
    struct tm tmv {};
    tmv.tm_mday = to_int(words[2]);
    tmv.tm_mon = month;
    tmv.tm_year = to_int(words[4]) - 1900;
    tmv.tm_isdst = -1;
    time_t t = mktime(&tmv);
    if (t == static_cast<time_t>(-1)) return -1;
    midnight = t;
    return 1;
}

} // namespace

int view_log(int code, const char *arg, const char *file)
{
    // "[days] [word]": a first word of digits only is the number of days.
    long days = 0;
    std::string search;
    if (arg) {
        size_t pos = 0;
        std::string first = next_word(arg, pos);
        if (all_digits(first)) {
            errno = 0;
            days = std::strtol(first.c_str(), nullptr, 10);
            if (errno == ERANGE) days = LONG_MAX;
            search = next_word(arg, pos);
        } else {
            search = first;
        }
    }

    std::string path = kv_log_path(file);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        string_reply(code, 154, 0, file);
        return 0;
    }
    if (st.st_size == 0) {
        string_reply(code, 310, 0, file);
        return 0;
    }
    kv::unique_file in(std::fopen(path.c_str(), "r"));
    if (!in) {
        string_reply(code, 154, 0, file);
        return 0;
    }

    time_t now = time(nullptr); // the plain clock: stamps are compared as written
    char line[1024];
    while (std::fgets(line, sizeof line, in.get())) {
        if (char *nl = std::strchr(line, '\n')) *nl = '\0';
        if (days != 0) {
            time_t midnight = 0;
            int r = line_midnight(line, midnight);
            if (r == 0) {
                string_reply(code, 309, 1, file);
                reply_final(code, "%s", line);
                in.reset();
                log_error("Error: %s log is corrupted: %s", file, line);
                return 0;
            }
            if (r < 0) {
                in.reset();
                string_reply(code, 309, 0, file);
                log_error("Error: %s log is corrupted: %s", file, line);
                return 0;
            }
            if ((now - midnight) / 86400 >= days) continue;
        }
        if (!search.empty() && !std::strstr(line, search.c_str())) continue;
        reply_part(code, "%s", line);
    }
    in.reset();
    string_reply(code, 7, 0);
    return 1;
}
