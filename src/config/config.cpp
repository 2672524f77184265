// Configuration reader: keyword lines in file order with include and ifip
// blocks; lookups by keyword; the template line cache of text files.
#include "config/config.h"
#include "config/glob_match.h"
#include "core/log.h"
#include "core/session.h"
#include "sys/raii.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Reads the configuration into one ordered list of entries and serves lookups from it, and keeps
// lines of text files in a second list. parseline loads a file and hands it to parse_text, which
// comes back to parseline for each include, so entries keep the order in which the lines are met.
// ifip blocks are decided during the read, so client_address must be set before it. Lookups return
// pointers into the lists, which hold only until a list is added to or cleared.
kv_config_state g_config;

namespace {

constexpr size_t max_keyword = 20;
constexpr size_t max_args = 49;
constexpr int max_include_depth = 16;
constexpr size_t max_template_name = 19;
constexpr size_t max_template_text = 254;

// The file buffer comes from malloc, so it must go back through free and not through delete.
struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};

// "[:space:]" becomes a blank, then "[:hash:]" a "#".
std::string unescape(std::string_view word)
{
    // Runs on words already split and cut at '#', so the blank stays inside one argument and the
    // '#' starts no comment: "a[:space:]b" is the single argument "a b".
    auto replace_all = [](std::string s, std::string_view from, char to) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, from.size(), 1, to);
        return s;
    };
    return replace_all(replace_all(std::string(word), "[:space:]", ' '), "[:hash:]", '#');
}

// The words are views into the line and hold only while the file's text is in memory; whatever is
// kept must be copied.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The word has no NUL at its end, so the lengths are compared first and strncasecmp stays within
// it.
bool same_word(std::string_view word, const char *keyword)
{
    return word.size() == std::strlen(keyword) && strncasecmp(word.data(), keyword, word.size()) == 0;
}

// Device and inode identify the file itself, so a loop is found even through a link or another
// spelling of the path.
bool on_include_stack(const struct stat &st)
{
    for (const auto &f : g_config.include_stack)
        if (f.first == st.st_dev && f.second == st.st_ino) return true;
    return false;
}

// A failed include is logged and the including file is read on. The same file may be included
// twice in a row, since it leaves the stack once it is read.
void include_file(const std::string &name)
{
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && on_include_stack(st)) {
        log_error("Include loop: config file %s is already being read", name.c_str());
        return;
    }
    // The top file runs at depth 0, so up to 16 levels of includes can stand below it.
    if (g_config.include_depth >= max_include_depth) {
        log_error("Includes nested too deep (>%d) in config file: %s", max_include_depth,
               name.c_str());
        return;
    }
    ++g_config.include_depth;
    int ok = parseline(name);
    --g_config.include_depth;
    if (!ok) log_error("Error including file %s in config file", name.c_str());
}

enum block_state { OUTSIDE, IF_PART, ELSE_PART };

// An entry of a structure line (include, ifip...), kept for the checker.
void keep_structure_line(const std::vector<std::string_view> &words, const std::string &file, int line_no)
{
    // In a normal read structure lines leave no entry; only with keep_every_line do they show up
    // in the list.
    if (!g_config.keep_every_line) return;
    config_entry e;
    e.keyword = std::string(words[0].substr(0, max_keyword));
    for (size_t i = 1; i < words.size() && i <= max_args; ++i) e.args.push_back(unescape(words[i]));
    e.file = file;
    e.line = line_no;
    g_config.entries.push_back(std::move(e));
}

void parse_text(std::string_view text, const std::string &file)
{
    // Both variables are local to one file's text, so an ifip block left open in an included file
    // ends with that file.
    bool skipping = false;
    block_state block = OUTSIDE;
    size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
        ++line_no;
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;

        // Only the line's first '#' counts: at the start it is part of the
        // first word, after a backslash it is text, elsewhere it ends the line.
        size_t hash = line.find('#');
        if (hash != std::string_view::npos && hash > 0 && line[hash - 1] != '\\') line = line.substr(0, hash);

        std::vector<std::string_view> words = split_words(line);
        if (words.empty()) continue;
        std::string_view first = words[0];

        if (same_word(first, "include")) {
            keep_structure_line(words, file, line_no);
            if (words.size() < 2) log_error("Missing filename for `include' in config file");
            else include_file(unescape(words[1]));
            continue;
        }
        if (same_word(first, "ifip") && !skipping) {
            keep_structure_line(words, file, line_no);
            bool hit = false;
            // One matching pattern is enough, and an ifip without patterns matches no client.
            for (size_t i = 1; i < words.size() && !hit; ++i)
                hit = glob_match(g_config.client_address.c_str(), unescape(words[i]).c_str()) != 0;
            // With keep_every_line both parts of a block are read, whatever the client's address.
            skipping = !hit && !g_config.keep_every_line;
            block = IF_PART;
            continue;
        }
        if (same_word(first, "elseip")) {
            keep_structure_line(words, file, line_no);
            // After an ifip that matched, skipping goes from false to true; after one that did
            // not, it goes from true to false. A further elseip finds ELSE_PART and skips in
            // either case, so at most one part of a block is read.
            skipping = !skipping ? true : block != IF_PART;
            if (g_config.keep_every_line) skipping = false;
            block = ELSE_PART;
            continue;
        }
        if (same_word(first, "endifip")) {
            keep_structure_line(words, file, line_no);
            skipping = false;
            block = OUTSIDE;
            continue;
        }
        if (skipping) continue;

        config_entry e;
        e.keyword = std::string(first.substr(0, max_keyword));
        size_t nargs = words.size() - 1;
        for (size_t i = 1; i < words.size() && i <= max_args; ++i) e.args.push_back(unescape(words[i]));
        e.file = file;
        e.line = line_no;
        // Arguments past the 49th are dropped and the entry is still added. The message below can
        // use args[0] to args[3] because at least 50 words followed the keyword.
        e.args_cut = nargs > max_args;
        if (nargs > max_args)
            log_error("Too many args (>%d) in config file: %s %s %s %s %s ...",
                   static_cast<int>(max_args), e.keyword.c_str(), e.args[0].c_str(), e.args[1].c_str(),
                   e.args[2].c_str(), e.args[3].c_str());
        g_config.entries.push_back(std::move(e));
    }
}

} // namespace

// Adds the file's entries to those already in the list, so a fresh load needs free_config first.
// Returns 1 when the file was read, even if lines or includes in it were reported, and 0 when it
// could not be.
int parseline(const std::string &path)
{
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        log_error("cannot open config file: %s", std::strerror(errno));
        return 0;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        log_error("cannot fstat config file: %s", std::strerror(errno));
        return 0;
    }
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // The extra byte holds the closing NUL, which also gives an empty file a valid buffer.
    std::unique_ptr<char, free_deleter> buf(static_cast<char *>(std::malloc(size + 1)));
    if (!buf) {
        log_error("could not malloc aclbuf (%lu bytes)", static_cast<unsigned long>(size + 1));
        return 0;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd.get(), buf.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_error("error reading config file: %s", std::strerror(errno));
            return 0;
        }
        // A file that shrank since fstat ends the loop here with what was read; one that grew is
        // read only up to the old size.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buf.get()[got] = '\0';
    // Closed before parsing, so that nested includes do not each hold a descriptor open.
    fd.reset();

    // The text ends at its first NUL byte.
    std::string_view text(buf.get(), std::strlen(buf.get()));
    // Must come before parse_text, because include_file looks for the current file on this stack.
    g_config.include_stack.emplace_back(st.st_dev, st.st_ino);
    parse_text(text, path);
    g_config.include_stack.pop_back();
    return 1;
}

// Start with a null cursor and call again with the same one to walk the matches in file order,
// ignoring case. The end sets the cursor back to null, so one more call would start over.
const config_entry *config_next(std::string_view keyword, const config_entry *&cursor)
{
    const std::vector<config_entry> &v = g_config.entries;
    // Stored keywords are cut after 20 characters; longer names
    // (disable_logintime_update) are looked up the same way.
    keyword = keyword.substr(0, std::min(keyword.size(), max_keyword));
    size_t i = 0;
    if (cursor) {
        // A cursor from before a reload points nowhere in the list: the walk ends.
        std::less<const config_entry *> before;
        // std::less orders pointers even when they belong to different arrays, which a plain <
        // does not promise.
        if (v.empty() || before(cursor, v.data()) || !before(cursor, v.data() + v.size())) {
            cursor = nullptr;
            return nullptr;
        }
        i = static_cast<size_t>(cursor - v.data()) + 1;
    }
    for (; i < v.size(); ++i) {
        if (v[i].keyword.size() == keyword.size() &&
            strncasecmp(v[i].keyword.data(), keyword.data(), keyword.size()) == 0) {
            cursor = &v[i];
            return cursor;
        }
    }
    cursor = nullptr;
    return nullptr;
}

// An entry without an argument counts as absent. With a null def the result is then empty; a value
// found is a copy that outlives a reload.
std::optional<std::string> config_string(std::string_view keyword, const char *def)
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next(keyword, cur);
    if (e && e->arg(0)) return std::string(e->arg(0));
    if (def) return std::string(def);
    return std::nullopt;
}

long config_int(std::string_view keyword, long def)
{
    const config_entry *cur = nullptr;
    const config_entry *e = config_next(keyword, cur);
    // A value that is not a number gives 0, not def.
    if (e && e->arg(0)) return std::atol(e->arg(0));
    return def;
}

void free_config()
{
    // Pointers and cursors from config_next are invalid after this; the cached templates stay.
    g_config.entries.clear();
    g_config.entries.shrink_to_fit();
}

// Adds the file's non-empty lines to the cache under its shortened name. Returns false if it can't
// be read or has no such line.
bool readcookies(const std::string &name)
{
    std::string short_name = name.substr(0, max_template_name);
    std::string path = g_core.data_path + "/text/" + name;
    std::string text;
    bool ok = false;
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
        ok = true;
        char chunk[8192];
        for (;;) {
            ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // An error partway discards the text read so far, and the file counts as unreadable.
            if (n < 0) ok = false;
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    if (!ok) {
        // The message is stored as a line of the template, so a later template_next under this
        // name finds it in place of the text.
        g_config.templates.push_back({short_name, "Can't read " + short_name});
        return false;
    }
    text.resize(std::strlen(text.c_str()));

    bool cached = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t len = (nl == std::string::npos ? text.size() : nl) - pos;
        if (len > 0) {
            // A line longer than 254 characters loses its tail; the rest is not carried into
            // another entry.
            g_config.templates.push_back({short_name, text.substr(pos, std::min(len, max_template_text))});
            cached = true;
        }
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return cached;
}

// Walks like config_next, but the name must match exactly, case included.
const template_line *template_next(std::string_view name, const template_line *&cursor)
{
    const std::vector<template_line> &v = g_config.templates;
    size_t i = 0;
    if (cursor) {
        std::less<const template_line *> before;
        if (v.empty() || before(cursor, v.data()) || !before(cursor, v.data() + v.size())) {
            cursor = nullptr;
            return nullptr;
        }
        i = static_cast<size_t>(cursor - v.data()) + 1;
    }
    for (; i < v.size(); ++i) {
        if (v[i].name == name) {
            cursor = &v[i];
            return cursor;
        }
    }
    cursor = nullptr;
    return nullptr;
}
