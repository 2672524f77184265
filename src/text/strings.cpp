// The strings file: numbered reply texts, read once at start-up, and
// string_reply, which sends a record as reply lines.
//
// File layout, repeated up to the end of the file (no file header, no
// padding; integers are 32-bit signed in host byte order):
//   offset 0  record number      1 .. 20000
//   offset 4  text length        1 .. 20480 bytes
//   offset 8  number of lines    1 .. 50
//   offset 12 text: the lines, separated by line feeds
#include "text/strings.h"
#include "text/templates.h"
#include "core/log.h"
#include "core/reply.h"
#include "sys/raii.h"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

kv_strings_state g_strings;

namespace {

constexpr int32_t max_number = 20000;
constexpr int32_t max_length = 20480;
constexpr int32_t max_lines = 50;
constexpr size_t max_expanded = 1023;
constexpr std::string_view file_prefix = "%file:/";

// The four characters backslash, r, backslash, n become CR LF.
void replace_crlf_escape(std::string &line)
{
    size_t at = 0;
    while ((at = line.find("\\r\\n", at)) != std::string::npos) {
        line.replace(at, 4, "\r\n");
        at += 2;
    }
}

// Splits the text into its non-empty lines; consecutive line feeds are one
// separator. Returns the number found (at most want are kept).
size_t split_lines(std::string_view text, int32_t want, std::vector<std::string> &lines)
{
    size_t found = 0, pos = 0;
    while (pos < text.size() && found < static_cast<size_t>(want)) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) {
            lines.emplace_back(text.substr(pos, end - pos));
            ++found;
        }
        pos = end + 1;
    }
    return found;
}

// Shows a "%file:/" line through the text engine; false when nothing was shown.
bool show_file_line(int code, const std::string &path)
{
    return show_text(code, path.c_str()) > 0;
}

void send_line(int code, bool final_line, const std::string &text)
{
    if (final_line) reply_final(code, "%s", text.c_str());
    else reply_part(code, "%s", text.c_str());
}

} // namespace

int load_strings(const std::string &path)
{
    g_strings.records.clear();
    kv::unique_file f(std::fopen(path.c_str(), "rb"));
    if (!f) return 0;
    for (;;) {
        int32_t header[3];
        if (std::fread(header, 1, sizeof header, f.get()) < sizeof header) return 1;
        int32_t number = header[0], length = header[1], nlines = header[2];
        if (number < 1 || number > max_number || nlines < 1 || nlines > max_lines || length < 1 ||
            length > max_length) {
            log_error("kvstrings record #%d corrupted", number);
            return 0;
        }
        kv_string_record rec;
        std::string text;
        try {
            text.resize(static_cast<size_t>(length));
        } catch (const std::bad_alloc &) {
            log_error("malloc failed");
            return 0;
        }
        if (std::fread(text.data(), 1, text.size(), f.get()) != text.size()) {
            log_error("kvstrings record #%d corrupted", number);
            return 0;
        }
        // The text ends at its first NUL, if it has one.
        size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
        try {
            rec.number = number;
            if (split_lines(text, nlines, rec.lines) < static_cast<size_t>(nlines)) {
                log_error("kvstrings missing text: corrupted record #%d", number);
                return 0;
            }
            for (std::string &line : rec.lines) replace_crlf_escape(line);
            g_strings.records.push_back(std::move(rec));
        } catch (const std::bad_alloc &) {
            log_error("strdup failed");
            return 0;
        }
    }
}

const kv_string_record *find_string_record(int number)
{
    for (const kv_string_record &rec : g_strings.records)
        if (rec.number == number) return &rec; // the first one wins
    return nullptr;
}

void string_reply_args(int code, int number, int more, const kv_fmt_arg *args, size_t nargs)
{
    const kv_string_record *rec = find_string_record(number);
    if (!rec || rec->lines.empty()) {
        std::string text = kv_format("No such string (number %d) found!", {number});
        send_line(code, more == 0, text);
        return;
    }
    const size_t last = rec->lines.size() - 1;
    for (size_t n = 0; n < last; ++n) {
        const std::string &line = rec->lines[n];
        if (line.compare(0, file_prefix.size(), file_prefix) == 0) {
            std::string file = line.substr(file_prefix.size() - 1);
            if (!show_file_line(code, file)) reply_part(code, "Invalid file %s", file.c_str());
        } else {
            // Only the last line is a format; a "%" here is sent as it stands.
            reply_part(code, "%s", line.c_str());
        }
    }
    const std::string &line = rec->lines[last];
    if (line.compare(0, file_prefix.size(), file_prefix) == 0) {
        std::string file = line.substr(file_prefix.size() - 1);
        if (!show_file_line(code, file)) {
            send_line(code, more == 0, "Invalid file " + file);
        } else if (more == 0) {
            reply_final(code, "%s", " ");
        }
        return;
    }
    send_line(code, more == 0, kv_format_span(line, args, nargs, max_expanded));
}

int reply_unimplemented(const char *name)
{
    string_reply(502, 555, 0, name);
    return 1;
}
