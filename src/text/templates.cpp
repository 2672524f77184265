// The text engine: site text files shown as reply lines, with numbered
// variants, whole-line commands, "%" cookies and conditions. Listings fill
// the slots of g_listing and expand their body templates through the same
// scanner.
#include "text/templates.h"
#include "config/config.h"
#include "core/reply.h"
#include "core/session.h"
#include "scripts/scripts.h"
#include "text/format.h"
#include "text/strings.h"
#include "sys/raii.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Turns text files and listing templates into reply lines. text_show keeps a stack of open files;
// next() reads a line from the top one, line_command() decides whether it is a command, and other
// lines pass through expand_cookies() and go out as continuation lines. show_template_body() feeds
// template lines to the same scanner. Values come from two plain globals, g_text for the session
// and g_listing for the current entry, so both must be filled before the expansion that reads
// them. The open-file count is global too, which makes nested text_show objects share one depth
// limit.
kv_text_values g_text;
kv_listing_values g_listing;

namespace {

// Also sizes the read buffer in next(), so a longer file line arrives in pieces, each handled as a
// line of its own.
constexpr size_t max_line = 1023;
constexpr size_t max_cookie = 254;
constexpr size_t max_condition_text = 255;
constexpr int max_show_depth = 4; // files shown from files shown from ...
constexpr int max_exec_lines = 999; // output lines of one "%EXEC" line

// Raised by open_frame(), lowered by close_frame() and by the destructor for frames still open;
// the three must stay in balance or later files stop opening.
int g_show_depth = 0; // files open in every text_show of the process

// ---- values ----

std::string ctime_text(time_t t)
{
    char buf[64];
    // ctime_r ends its text with a newline, which is stripped below because the result is placed
    // in the middle of a reply line.
    if (!ctime_r(&t, buf)) return "n/a";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

const char *config_first(std::string_view keyword)
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next(keyword, cur);
    return e ? e->arg(0) : nullptr;
}

std::string site_name(const char *keyword)
{
    // A keyword present with an empty value falls back to "SITE" just as a missing one does.
    const char *v = config_first(keyword);
    return v && *v ? std::string(v) : std::string("SITE");
}

bool user_has_flag(char c) { return c != '\0' && g_text.user_flags.find(c) != std::string::npos; }

bool user_in_group(std::string_view group)
{
    // Empty names in the list are skipped, so a condition of a bare "=" matches nobody.
    for (const std::string &g : g_text.user_groups)
        if (!g.empty() && g == group) return true;
    return false;
}

// No range check here: the slot numbers in the tables and calls below must stay within 0 to 9.
const std::string &slot(int n) { return g_listing.slots[n]; }

kv_cookie_value slot_text(int n) { return kv_cookie_value::of_text(slot(n)); }
// Slots hold text, so numbers are parsed at each use; a slot without leading digits reads as 0.
kv_cookie_value slot_int(int n) { return kv_cookie_value::of_int(std::strtoll(slot(n).c_str(), nullptr, 10)); }
kv_cookie_value slot_real(int n) { return kv_cookie_value::of_real(std::strtod(slot(n).c_str(), nullptr)); }
// A number of the slot, with the words that stand for its special values.
kv_cookie_value slot_limit(int n, bool disabled_too)
{
    // With -2 in the slot, "gi" and "gj" give "Disabled" while "gh" shows the slot's own text,
    // "-2". Other values also stay text, not numbers.
    long long v = std::strtoll(slot(n).c_str(), nullptr, 10);
    if (v == -1) return kv_cookie_value::of_text("Unlimited");
    if (disabled_too && v == -2) return kv_cookie_value::of_text("Disabled");
    return slot_text(n);
}
kv_cookie_value slot_percent(int part, int whole)
{
    double w = std::strtod(slot(whole).c_str(), nullptr);
    double p = std::strtod(slot(part).c_str(), nullptr);
    // Part 50 of whole 200 gives 25.0; an empty or zero whole gives 0.0 instead of a division by
    // zero.
    return kv_cookie_value::of_real(w != 0 ? p * 100.0 / w : 0.0);
}

struct slot_name {
    const char *name;
    int slot;
};

// Listing cookies that read one slot as text.
constexpr slot_name text_slots[] = {
    {"Gf", 0}, {"Gd", 2}, {"Gt", 2}, {"Gm", 3}, {"Gu", 3}, {"Gg", 4}, {"GN", 5}, {"Gb", 5}, {"Gn", 6},
    {"Gs", 6}, {"Gp", 7},
    {"Kd", 0}, {"KD", 1}, {"Ks", 2}, {"Kn", 3}, {"Kr", 4}, {"Ka", 5}, {"KN", 6},
    {"Lu", 0}, {"Lg", 1}, {"Lt", 2}, {"Li", 3}, {"Lo", 4}, {"Ls", 7},
    {"ND", 0}, {"Nd", 1}, {"Ns", 2}, {"Nm", 3}, {"Na", 4},
    {"Wd", 0}, {"Wa", 1}, {"Wh", 2}, {"Wt", 3}, {"Wu", 4}, {"Wp", 5}, {"Wg", 6}, {"Wx", 7}, {"Wy", 8},
    {"Ws", 9},
    {"ZB", 0}, {"ZF", 1}, {"Zu", 3}, {"Zb", 5}, {"Zf", 6}, {"Zg", 7},
    {"gu", 0}, {"ga", 5}, {"gt", 6},
    {"ou", 0}, {"og", 1}, {"ot", 2}, {"oD", 3}, {"oM", 4}, {"oY", 5}, {"om", 6},
};
// The type belongs to the cookie, not to the slot: slot 7 is a real for "gA" and "gW", but a limit
// text for "gh". A template must therefore use the cookies that fit the listing which filled the
// slots.
constexpr slot_name real_slots[] = {{"gm", 0}, {"gn", 1}, {"gb", 2}, {"gc", 4}, {"gA", 7}, {"gW", 7}};
constexpr slot_name int_slots[] = {{"gf", 1}, {"gx", 2}, {"gg", 3}, {"gy", 3}, {"gk", 4}, {"gl", 5}};

// Names match exactly, case included: "Gn" reads slot 6 and "GN" slot 5. A known name gives a
// value even when its slot is empty; an empty result of kind NONE tells expand_one_cookie() to
// look further.
kv_cookie_value listing_cookie(std::string_view name)
{
    for (const slot_name &s : text_slots)
        if (name == s.name) return slot_text(s.slot);
    for (const slot_name &s : real_slots)
        if (name == s.name) return slot_real(s.slot);
    for (const slot_name &s : int_slots)
        if (name == s.name) return slot_int(s.slot);
    if (name == "LU" || name == "LD") {
        // The slot holds a plain byte count, so "20480" comes out as "20.0KB".
        const std::string &t = slot(name == "LU" ? 5 : 6);
        return kv_cookie_value::of_text(size_text(std::strtoull(t.c_str(), nullptr, 10)));
    }
    if (name == "Zp") return slot_percent(2, 4);
    if (name == "ZP") return slot_percent(8, 4);
    if (name == "gh") return slot_limit(7, false);
    if (name == "gi") return slot_limit(8, true);
    if (name == "gj") return slot_limit(9, true);
    // These three come from time fields, not slots, and are worked out against the site clock at
    // the moment of expansion.
    if (name == "WI") return kv_cookie_value::of_text(age_text(g_listing.window_start));
    if (name == "Wi") return kv_cookie_value::of_text(age_text(g_listing.last_activity));
    if (name == "Wo") return kv_cookie_value::of_text(age_text(g_listing.connect_time));
    return {};
}

kv_cookie_value site_cookie(std::string_view name, const struct stat *file)
{
    // "f" plus a flag letter gives one character either way, which keeps columns aligned.
    if (name.size() == 2 && name[0] == 'f')
        return kv_cookie_value::of_text(user_has_flag(name[1]) ? "*" : " ");
    if (name.size() != 1) return {};
    switch (name[0]) {
    // Template bodies are expanded without a file, so they show "n/a" here.
    case 'D': return kv_cookie_value::of_text(file ? ctime_text(file->st_mtime) : std::string("n/a"));
    case 'E': {
        const char *v = config_first("email");
        return kv_cookie_value::of_text(v ? v : "");
    }
    case 'H': return kv_cookie_value::of_text(g_core.local_host);
    case 'R': return kv_cookie_value::of_text(g_core.id.host);
    case 'S': return kv_cookie_value::of_text(site_name("sitename_long"));
    case 's': return kv_cookie_value::of_text(site_name("sitename_short"));
    case 'T': return kv_cookie_value::of_text(ctime_text(std::time(nullptr)));
    case 'c': return kv_cookie_value::of_int(g_listing.counter);
    case 'M': {
        const char *v = config_first("max_users");
        // Without a max_users entry the case ends in NONE, and the value is then looked up under
        // "M" in g_text.cookies.
        if (v) return kv_cookie_value::of_int(std::atol(v));
        break; // the slot count comes from the online layer
    }
    default: break;
    }
    return {};
}

// The second letter belongs to the name for these first letters.
bool two_letter_family(char first, char second)
{
    // strchr also finds the terminating NUL of its string, hence the separate test of first.
    if (std::strchr("ICGKLNWZgof", first) && first != '\0') return second != '\0';
    // "B" is a name by itself as well: "%[]Bo" reads "Bo", while "%[]B," reads "B" and leaves the
    // comma as text.
    return first == 'B' && second == 'o';
}

std::string format_value(std::string_view fmt, const kv_cookie_value &v)
{
    std::string_view f = fmt;
    // Declared outside the block because f merely views it and is used until the end.
    std::string deflt;
    if (f.empty()) {
        deflt = v.kind == kv_cookie_value::INT || v.kind == kv_cookie_value::SIZE ? "%lld"
                : v.kind == kv_cookie_value::REAL                                  ? "%.1f"
                                                                                    : "%s";
        f = deflt;
    }
    std::string kinds = kv_format_kinds(f);
    // The first conversion of the format decides how the value is passed. The number is converted
    // to suit it, so a text file may print a real with "%d" or an integer with "%s" without a
    // mismatched argument.
    char want = kinds.empty() ? 's' : kinds[0];
    switch (v.kind) {
    case kv_cookie_value::TEXT: return kv_format(f, {kv_fmt_arg(v.text)}, max_cookie);
    case kv_cookie_value::INT:
        if (want == 'f') return kv_format(f, {kv_fmt_arg(static_cast<double>(v.number))}, max_cookie);
        if (want == 's') return kv_format(f, {kv_fmt_arg(std::to_string(v.number))}, max_cookie);
        return kv_format(f, {kv_fmt_arg(v.number)}, max_cookie);
    case kv_cookie_value::REAL:
        // The fraction is cut, not rounded: 25.9 under "%d" prints 25.
        if (want == 'd') return kv_format(f, {kv_fmt_arg(static_cast<long long>(v.real))}, max_cookie);
        if (want == 's') return kv_format(f, {kv_fmt_arg(kv_format("%.1f", {v.real}))}, max_cookie);
        return kv_format(f, {kv_fmt_arg(v.real)}, max_cookie);
    case kv_cookie_value::SIZE:
        // A size of 1536 KiB prints as 1.5 under "%.1f", but as 1536 under an integer or empty
        // format.
        if (want == 'f') return kv_format(f, {kv_fmt_arg(static_cast<double>(v.number) / 1024.0)}, max_cookie);
        if (want == 's') return kv_format(f, {kv_fmt_arg(std::to_string(v.number))}, max_cookie);
        return kv_format(f, {kv_fmt_arg(v.number)}, max_cookie);
    // expand_one_cookie() returns before this for a NONE value; the text is the same mark that
    // expand_into() writes for an unknown cookie.
    default: return "%?";
    }
}

// ---- conditions ----

// "1A,=staff": any of the flags, or membership of any of the groups.
bool condition_true(std::string_view cond)
{
    size_t pos = 0;
    // For "1A,=staff" the items start at 0 and 3; the last one sets comma to 9, the length, and
    // pos to 10, which ends the loop. Empty items match nothing, so an empty condition is false.
    while (pos <= cond.size()) {
        size_t comma = cond.find(',', pos);
        if (comma == std::string_view::npos) comma = cond.size();
        std::string_view item = cond.substr(pos, comma - pos);
        // The "=" must be the first character of the item; after a blank, the item is read as a
        // row of flag letters.
        if (!item.empty() && item[0] == '=') {
            if (user_in_group(item.substr(1))) return true;
        } else {
            for (char c : item)
                if (c != ' ' && user_has_flag(c)) return true;
        }
        pos = comma + 1;
    }
    return false;
}

// Declared ahead because conditions and the scanner call each other. The recursion ends, as each
// condition hands on a shorter piece of its own text.
void expand_into(int code, std::string_view text, const struct stat *file, std::string &out);

// At text[i] == "%?": expands the chosen text into out; returns the index
// after the condition.
size_t expand_condition(int code, std::string_view text, size_t i, const struct stat *file, std::string &out)
{
    size_t start = i + 2;
    // The form is "%?cond:yes:no:?". In "%?1:A:B:?" the body is "1:A:B", giving cond "1", yes "A"
    // and no "B". The first ":?" closes the condition, so conditions cannot be nested; without one
    // the rest of the line is the body.
    size_t end = text.find(":?", start);
    size_t resume = end == std::string_view::npos ? text.size() : end + 2;
    if (end == std::string_view::npos) end = text.size();
    std::string_view body = text.substr(start, end - start);
    size_t c1 = body.find(':');
    std::string_view cond = body.substr(0, c1 == std::string_view::npos ? body.size() : c1);
    std::string_view yes, no;
    if (c1 != std::string_view::npos) {
        std::string_view rest = body.substr(c1 + 1);
        // A colon inside the yes text would start the no text. If the second colon is missing, no
        // stays empty and a false condition adds nothing.
        size_t c2 = rest.find(':');
        yes = rest.substr(0, c2);
        if (c2 != std::string_view::npos) no = rest.substr(c2 + 1);
    }
    std::string_view chosen = condition_true(cond) ? yes : no;
    // The cut is made on the raw text, before its cookies are expanded, so the output may be
    // longer than 255 characters.
    if (chosen.size() > max_condition_text) chosen = chosen.substr(0, max_condition_text);
    expand_into(code, chosen, file, out);
    return resume;
}

void expand_into(int code, std::string_view text, const struct stat *file, std::string &out)
{
    size_t i = 0, n = text.size();
    // out is shared with the nested calls for conditions, so the limit covers the whole line and
    // not each part.
    while (i < n && out.size() < max_line) {
        char ch = text[i];
        if (ch != '%') {
            out.push_back(ch);
            ++i;
            continue;
        }
        // Tested ahead of the general "%" handling, which would drop "%L" and keep the rest. Text
        // expanded so far is sent first so that it precedes the 221 reply. Inside a condition the
        // word acts only when its branch is chosen.
        if (text.compare(i, 7, "%LOGOUT") == 0) {
            reply_part(code, "%s", out.c_str());
            string_reply(221, 173, 0);
            dologout(0);
        }
        if (i + 1 >= n) break; // a "%" at the end is dropped
        char next = text[i + 1];
        if (next == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        if (next == '?') {
            i = expand_condition(code, text, i, file, out);
            continue;
        }
        // A "%" before any other character is dropped together with that character; a "%WHO" line
        // left as text therefore comes out as "HO".
        if (next != '[') {
            i += 2;
            continue;
        }
        size_t close = text.find(']', i + 2);
        // An unclosed "[" discards the rest of the line but keeps what was already expanded.
        if (close == std::string_view::npos) break;
        std::string_view format = text.substr(i + 2, close - i - 2);
        size_t at = close + 1;
        if (at >= n) {
            out += "%?";
            break;
        }
        // In "%[%-5s]Gu!" the bracket closes at 6, the format is "%-5s", the name is the two
        // letters at 7, and scanning resumes at the "!". An unknown name is skipped in the same
        // way after "%?" is written.
        size_t len = at + 1 < n && two_letter_family(text[at], text[at + 1]) ? 2 : 1;
        if (!expand_one_cookie(text.substr(at, len), format, out, file)) out += "%?";
        i = at + len;
    }
    // A cookie appended near the limit can overshoot it, since the loop tests the length only
    // between steps.
    if (out.size() > max_line) out.resize(max_line);
}

// ---- line commands ----

bool starts_with(std::string_view s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The result views the caller's characters, so it must not outlive them; line_command() copies it
// into a string.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Files of the site's own text and help folders may run line commands that
// show other files or run programs; a file anywhere else (a directory message in the served
// tree, which users can upload) is shown as text only.
bool trusted_text_path(const std::string &path)
{
    // The test below compares the path as spelled, so a path such as "text/../x" under the data
    // folder would pass the prefix while naming a file outside it.
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos) return false;
    const std::string &data = g_core.data_path;
    for (const char *dir : {"/text/", "/help/"}) {
        std::string prefix = data + dir;
        // The prefix ends in "/", so a sibling folder like "text2" does not match, and a name must
        // follow the folder.
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// Words of the lines that insert listings built by other parts of the
// server. They are recognised so that they are never sent as text.
constexpr const char *listing_commands[] = {
    "%REQS",   "%ONEL",   "%LASTON",  "%WEEKUP", "%WEEKDN", "%DAYUP",  "%DAYDN",    "%MONTHUP", "%MONTHDN",
    "%ALLUP",  "%ALLDN",  "%GALLTOP", "%GWKTOP", "%GWKDOWN", "%GALLDOWN", "%NUKETOP", "%NUKES",   "%UNNUKES",
    "%EXEC",   "%WHO",    "%NEW",
};

// Leading and trailing white space removed, inner runs made one blank.
std::string squeeze_blanks(std::string_view text)
{
    std::string out;
    bool gap = false;
    for (char ch : text) {
        if (ch == ' ' || ch == '\t') {
            // A blank is written only when another character follows it, which drops leading and
            // trailing ones: "  ls  -l " becomes "ls -l".
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += ch;
    }
    return out;
}

// "%EXEC program args...": the program's output lines (standard output and
// error) as continuation lines of code. Its exit status changes nothing.
void exec_line(int code, std::string_view command)
{
    std::string text = squeeze_blanks(command);
    if (text.empty()) return;
    FILE *out = korvud_tokenize_popen(text.c_str(), 0);
    if (!out) return;
    std::string line;
    int sent = 0;
    // past the limit the pipe is closed under the program, which ends it
    while (sent < max_exec_lines && script_read_line(out, line)) {
        // Output is passed as an argument to "%s", so a "%" printed by the program is not taken as
        // a conversion.
        reply_part_buffered(code, "%s", line.c_str());
        ++sent;
    }
    script_close(out);
}

// What a line of a shown file asks for.
struct line_action {
    // TEXT as the default lets line_command() return early for ordinary lines; HANDLED means the
    // line is used up and next() sends nothing for it.
    enum kind_t { TEXT, HANDLED, SHOW_FILE, LISTING } kind = TEXT;
    std::string path;  // SHOW_FILE
    std::string word;  // LISTING: the command word without "%"
    std::string args;  // LISTING: the rest of the line after the word
};

// Decides what the line command at the start of line does; TEXT when the
// line is none (it is then expanded and sent).
line_action line_command(int code, std::string_view line, bool trusted)
{
    line_action act;
    if (!starts_with(line, "%") || line.size() < 2) return act;
    if (starts_with(line, "%EXEC")) {
        if (!trusted) return act;
        // Runs at once, while the line is being classified, so the output falls between the lines
        // before and after the command.
        exec_line(code, line.substr(5));
        act.kind = line_action::HANDLED;
        return act;
    }
    // The first word that begins the line wins, so a word that is the start of another must come
    // after it in the list. args keeps the blank after the word: "%NEW 10" gives "NEW" and " 10".
    for (const char *word : listing_commands)
        if (starts_with(line, word)) {
            if (!trusted) return act;
            act.kind = line_action::LISTING;
            act.word = word + 1;
            act.args = std::string(line.substr(std::strlen(word)));
            return act;
        }
    char kind = line[1];
    if (kind != '=' && kind != '!' && kind != '@') return act;
    if (!trusted) return act;
    // Set before the checks so that a malformed command, or one whose condition fails, vanishes
    // instead of being shown to the user.
    act.kind = line_action::HANDLED;
    std::string_view rest = line.substr(2);
    std::string path;
    if (kind == '=') {
        // "%=1A/dir/x" shows "/dir/x" to a user with flag 1 or A. The first slash ends the flags
        // and stays part of the path.
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return act;
        bool allowed = false;
        for (char c : rest.substr(0, slash))
            if (c != ' ' && user_has_flag(c)) allowed = true;
        if (allowed) path = std::string(trim(rest.substr(slash)));
    } else if (kind == '!') {
        path = std::string(trim(rest));
    } else {
        rest = trim(rest);
        // "%@staff /dir/x" needs a blank after the group; a tab does not separate the two.
        size_t blank = rest.find(' ');
        if (blank == std::string_view::npos) return act;
        if (user_in_group(rest.substr(0, blank))) path = std::string(trim(rest.substr(blank)));
    }
    if (!path.empty()) {
        act.kind = line_action::SHOW_FILE;
        act.path = std::move(path);
    }
    return act;
}

} // namespace

// The makers below set kind together with the one field that format_value() reads for it; the
// other fields keep their defaults.
kv_cookie_value kv_cookie_value::of_text(std::string s)
{
    kv_cookie_value v;
    v.kind = TEXT;
    v.text = std::move(s);
    return v;
}
kv_cookie_value kv_cookie_value::of_int(long long n)
{
    kv_cookie_value v;
    v.kind = INT;
    v.number = n;
    return v;
}
kv_cookie_value kv_cookie_value::of_real(double d)
{
    kv_cookie_value v;
    v.kind = REAL;
    v.real = d;
    return v;
}
kv_cookie_value kv_cookie_value::of_size_kib(long long kib)
{
    kv_cookie_value v;
    v.kind = SIZE;
    v.number = kib;
    return v;
}

void kv_listing_values::set_slot(int n, std::string_view text)
{
    // An out-of-range number is ignored and leaves the slots as they were.
    if (n < 0 || n > 9) return;
    slots[n] = std::string(text.substr(0, max_cookie));
}

bool expand_one_cookie(std::string_view name, std::string_view format, std::string &out, const struct stat *file)
{
    // Listing names come first, then site names, then g_text.cookies, so a value set in g_text
    // under a listing name is never reached. out is left untouched when the result is false.
    kv_cookie_value v = listing_cookie(name);
    if (v.kind == kv_cookie_value::NONE) v = site_cookie(name, file);
    if (v.kind == kv_cookie_value::NONE) {
        auto it = g_text.cookies.find(name);
        if (it != g_text.cookies.end()) v = it->second;
    }
    if (v.kind == kv_cookie_value::NONE) return false;
    out += format_value(format, v);
    return true;
}

std::string expand_cookies(int code, std::string_view text, const struct stat *file)
{
    std::string out;
    expand_into(code, text, file, out);
    return out;
}

std::string text_variant(const std::string &path, int64_t now)
{
    int64_t n = 0;
    struct stat st {};
    while (n < 1000 && ::stat((path + "." + std::to_string(n + 1)).c_str(), &st) == 0) ++n;
    if (n == 0) return path;
    // Variants are counted up to the first gap: with ".1", ".2" and ".4" present, n is 2. A time
    // of 1000 then picks 1000 % 3 = 1, path ".1", and 999 picks the plain file.
    int64_t pick = now % (n + 1);
    // In C++ the remainder of a negative time is negative: -1 % 3 is -1, raised here to 2.
    if (pick < 0) pick += n + 1;
    return pick == 0 ? path : path + "." + std::to_string(pick);
}

text_show::text_show(int code, const char *path) : code_(code)
{
    // A null path counts as missing. After a successful open lines_ stays 0 and next() counts up
    // from there.
    switch (open_frame(path ? path : "")) {
    case 0: lines_ = 0; break;
    case 1: lines_ = 1; break;
    default: break;
    }
}

// An object dropped before DONE still holds frames; their share of the global depth is given back
// here, and the files close with the vector.
text_show::~text_show() { g_show_depth -= static_cast<int>(frames_.size()); }

int text_show::open_frame(const std::string &path)
{
    if (path.empty()) return 0;
    struct stat st {};
    // The plain file must exist even when a variant is shown in the end.
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Stops files that show each other in a circle: with four open, a further one is treated as
    // missing.
    if (g_show_depth >= max_show_depth) return 0;
    std::string chosen = text_variant(path, site_now());
    kv::unique_file f(std::fopen(chosen.c_str(), "r"));
    if (!f) return 1;
    frame fr;
    // Taken from the open file before f is moved away, so the time shown by "D" is that of the
    // variant actually read.
    fr.have_stat = ::fstat(fileno(f.get()), &fr.st) == 0;
    fr.trusted = trusted_text_path(chosen);
    fr.file = std::move(f);
    frames_.push_back(std::move(fr));
    ++g_show_depth;
    return 2;
}

void text_show::close_frame()
{
    frames_.pop_back();
    --g_show_depth;
}

// Works on the top frame, so a shown file's lines take the place of the command line and its
// parent then resumes. All progress is kept in frames_, which lets the caller send a listing
// between two calls.
text_show::step text_show::next()
{
    char buf[max_line + 1];
    while (!frames_.empty()) {
        frame &fr = frames_.back();
        if (!std::fgets(buf, sizeof buf, fr.file.get())) {
            close_frame();
            continue;
        }
        // Lines of the outermost file are counted, its command lines included; lines of files it
        // shows are not.
        if (frames_.size() == 1) ++lines_;
        // A bare CRLF line becomes a single blank instead of an empty string.
        if (buf[0] == '\r') buf[0] = ' ';
        buf[std::strcspn(buf, "\r\n")] = '\0';
        std::string_view line(buf);
        line_action act = line_command(code_, line, fr.trusted);
        switch (act.kind) {
        case line_action::HANDLED: continue;
        // open_frame() may move the vector's storage, so fr must not be used after it; the loop
        // fetches the top frame again. A file that cannot be opened is passed over silently.
        case line_action::SHOW_FILE: open_frame(act.path); continue;
        case line_action::LISTING:
            word_ = std::move(act.word);
            args_ = std::move(act.args);
            return LISTING;
        case line_action::TEXT: break;
        }
        std::string text = expand_cookies(code_, line, fr.have_stat ? &fr.st : nullptr);
        reply_part_buffered(code_, "%s", text.c_str());
    }
    word_.clear();
    args_.clear();
    return DONE;
}

int show_text(int code, const char *path)
{
    text_show show(code, path);
    while (show.next() == text_show::LISTING) {
        // listings are filled in by the layers that own them (show_site_text)
    }
    return show.lines();
}

int show_text_file(int code, std::string_view name)
{
    return show_text(code, (g_core.data_path + "/text/" + std::string(name)).c_str());
}

int show_help_file(int code, std::string_view name)
{
    return show_text(code, (g_core.data_path + "/help/" + std::string(name)).c_str());
}

std::vector<std::string> template_lines(const std::string &name)
{
    std::vector<std::string> out;
    // Loading uses the full name but lookup uses the key, so template names need to differ within
    // their first 19 characters.
    std::string key = name.substr(0, 19); // the length the cache keeps
    const template_line *cur = nullptr;
    if (!template_next(key, cur)) readcookies(name);
    // The test above moved the cursor; it is reset so that the walk starts with the first line.
    cur = nullptr;
    while (const template_line *t = template_next(key, cur)) out.push_back(t->text);
    return out;
}

int show_template_body(int code, const std::string &name)
{
    int n = 0;
    // The lister must have set g_listing for the entry before the call, since each body line reads
    // it during expansion.
    for (const std::string &line : template_lines(name)) {
        reply_part_buffered(code, "%s", expand_cookies(code, line).c_str());
        ++n;
    }
    return n;
}

std::string age_text_at(int64_t t, int64_t now)
{
    int64_t d = now - t;
    // A time in the future counts as age zero.
    if (d < 0) d = 0;
    char buf[64];
    // The two largest units are kept: 93784 seconds is one day and 7384 more, giving " 1d  2h".
    if (d >= 86400)
        std::snprintf(buf, sizeof buf, "%2dd %2dh", static_cast<int>(d / 86400), static_cast<int>(d % 86400 / 3600));
    else if (d >= 3600)
        std::snprintf(buf, sizeof buf, "%2dh %2dm", static_cast<int>(d / 3600), static_cast<int>(d % 3600 / 60));
    else
        std::snprintf(buf, sizeof buf, "%2dm %2ds", static_cast<int>(d / 60), static_cast<int>(d % 60));
    std::string s = buf;
    if (s.size() > 19) s.resize(19);
    return s;
}

std::string age_text(int64_t t) { return age_text_at(t, site_now()); }

std::string duration_text_at(int64_t t, int64_t now)
{
    int64_t d = now - t;
    if (d < 0) d = 0;
    // 93784 seconds gives "1 day, 2 hours, 3 minutes"; seconds are dropped, so 45 gives "0
    // minutes".
    int days = static_cast<int>(d / 86400), hours = static_cast<int>(d % 86400 / 3600),
        minutes = static_cast<int>(d % 3600 / 60);
    auto plural = [](int n) { return n == 1 ? "" : "s"; };
    char buf[128];
    if (days > 0)
        std::snprintf(buf, sizeof buf, "%d day%s, %d hour%s, %d minute%s", days, plural(days), hours, plural(hours),
                      minutes, plural(minutes));
    else if (hours > 0)
        std::snprintf(buf, sizeof buf, "%d hour%s, %d minute%s", hours, plural(hours), minutes, plural(minutes));
    else
        std::snprintf(buf, sizeof buf, "%d minute%s", minutes, plural(minutes));
    return buf;
}

std::string duration_text(int64_t t) { return duration_text_at(t, site_now()); }

std::string size_text(uint64_t n)
{
    char buf[64];
    // Each unit starts well above its own size: 10240 is still "10240.0B" and 10241 is "10.0KB".
    // The shifts and the division work on integers, so the decimal is always 0.
    if (n > 2147483648ULL)
        std::snprintf(buf, sizeof buf, "%.1fGB", static_cast<double>(n >> 30));
    else if (n > 5242880ULL)
        std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(n >> 20));
    else if (n > 10240ULL)
        std::snprintf(buf, sizeof buf, "%.1fKB", static_cast<double>(n / 1024));
    else
        std::snprintf(buf, sizeof buf, "%.1fB", static_cast<double>(n));
    return buf;
}
