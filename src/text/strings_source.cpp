// The strings file as a file image and as its editable text source, for the
// kvstrings tool.
//
// Text source: "@N" on a line of its own starts record N; the lines after it
// up to the next header are its text. "#" lines are comments, empty lines
// are skipped. A text line that begins with "@" or "#", or with a backslash
// followed by one of "@#\", carries one extra backslash in front.
// Records whose bytes cannot be written that way (empty lines, NUL bytes, a
// declared line count other than the lines given, a final line feed) are
// written as "@N lines=D raw" and one line with the whole text escaped
// (\\ \n \0 \xHH).
#include "text/strings.h"
#include <cstring>
#include <map>

namespace {

// These limits repeat the private ones in strings.cpp. Both sets must change together, or the tool
// would accept records that load_strings refuses.
constexpr int32_t max_number = 20000;
constexpr int32_t max_length = 20480;
constexpr int32_t max_lines = 50;

// Counts as split_lines in strings.cpp does: the text stops at its first NUL and empty lines do
// not count, so "a\n\nb" has 2 lines. Unlike split_lines it does not stop at the declared count.
size_t count_lines(std::string_view text)
{
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    size_t n = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) ++n;
        pos = end + 1;
    }
    return n;
}

// True when the record reads back unchanged from the plain form.
bool plain_form(const kv_strings_raw &rec)
{
    const std::string &t = rec.text;
    if (t.empty() || t.find('\0') != std::string::npos) return false;
    // The parser skips empty lines, so an empty first, last or middle line would be lost in plain
    // form. Once these are ruled out, line feeds plus one is the number of non-empty lines.
    if (t.front() == '\n' || t.back() == '\n' || t.find("\n\n") != std::string::npos) return false;
    size_t lines = 1;
    for (char c : t)
        if (c == '\n') ++lines;
    // The plain form has no place for a count; the parser sets it from the lines it reads. "a\nb"
    // declared as 1 line must therefore go out raw.
    return lines == static_cast<size_t>(rec.lines);
}

bool needs_escape(std::string_view line)
{
    if (line.empty()) return false;
    if (line[0] == '@' || line[0] == '#') return true;
    // strchr also matches the terminating NUL of its set, hence the last test. A line starting
    // with the reply escape \r\n needs no extra backslash, because r is not in the set.
    return line[0] == '\\' && line.size() > 1 && std::strchr("@#\\", line[1]) && line[1] != '\0';
}

// The result never holds a line feed, so it fits the single text line of a raw record. The loop
// variable is unsigned so that bytes from 0x80 up pass through unchanged instead of comparing
// below 0x20. Byte 0x1f becomes \x1f: 0x1f >> 4 is 1 and 0x1f & 15 is 15, the digit f.
std::string escape_raw(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\0') out += "\\0";
        else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reverses escape_raw and also takes upper-case hex digits. An unknown escape or a lone backslash
// at the end fails, and out then holds the part decoded so far.
bool unescape_raw(std::string_view in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i >= in.size()) return false;
        switch (in[i]) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case '0': out += '\0'; break;
        case 'x': {
            // i stands on the x, so both digits exist only if i + 2 is a valid index. For \x41, i
            // is 1 and the size 4; the value is 4 * 16 + 1 = 65. Adding 2 afterwards leaves i on
            // the last digit, and the loop steps past it.
            if (i + 2 >= in.size()) return false;
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Reads "digits" into v; false on no digits or overflow past limit.
bool read_int(std::string_view s, size_t &i, int64_t limit, int64_t &v)
{
    size_t start = i;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        // Testing after each digit keeps v at or below limit before the next multiplication, so a
        // long run of digits cannot overflow int64_t.
        if (v > limit) return false;
        ++i;
    }
    return i > start;
}

// lines is set only for the raw form; a plain header leaves it 0 and the count comes from the
// text.
struct header {
    int64_t number = 0;
    bool raw = false;
    int64_t lines = 0;
};

// Parses "@N" or "@N lines=D raw" (trailing blanks allowed).
bool parse_header(std::string_view line, header &h)
{
    // Starts after the "@", which the caller has already seen. For "@7 lines=2 raw" i goes to 2
    // after the number, 9 after "lines=", 10 after the count and 14, the line's size, after "raw".
    // The ranges of both numbers are left to the caller.
    size_t i = 1;
    if (!read_int(line, i, 1000000000, h.number)) return false;
    auto skip_blanks = [&] {
        size_t s = i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        return i > s;
    };
    // A carriage return counts as a blank, so headers in a file with CR LF line ends still parse.
    bool blank = skip_blanks();
    if (i == line.size()) return true;
    if (!blank || line.compare(i, 6, "lines=") != 0) return false;
    i += 6;
    if (!read_int(line, i, 1000000000, h.lines)) return false;
    if (!skip_blanks() || line.compare(i, 3, "raw") != 0) return false;
    i += 3;
    skip_blanks();
    if (i != line.size()) return false;
    h.raw = true;
    return true;
}

// Copies the bytes in host order, which is how load_strings reads them back.
void append_int32(std::string &out, int32_t v)
{
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.append(b, sizeof v);
}

} // namespace

std::string strings_raw_problem(const kv_strings_raw &rec)
{
    if (rec.number < 1 || rec.number > max_number) return "record number must be 1 to 20000";
    if (rec.lines < 1 || rec.lines > max_lines) return "a record has 1 to 50 lines";
    if (rec.text.empty() || rec.text.size() > static_cast<size_t>(max_length))
        return "a record's text has 1 to 20480 bytes";
    if (count_lines(rec.text) < static_cast<size_t>(rec.lines)) return "fewer text lines than declared";
    return {};
}

// Each header finishes the record before it and pushes a new one onto out. Plain text lines gather
// in lines until finish joins them into out.back(), while raw text is decoded straight into
// out.back(). On failure out keeps the records pushed so far, perhaps with an unfinished last one.
int strings_source_parse(std::string_view source, std::vector<kv_strings_raw> &out, std::string &error,
                         std::vector<std::string> *warnings)
{
    out.clear();
    std::map<int32_t, int> first_line; // number -> header line
    auto fail = [&](int line, const std::string &why) {
        error = std::to_string(line) + ": " + why;
        return -1;
    };
    auto warn = [&](int line, const std::string &what) {
        if (warnings) warnings->push_back(std::to_string(line) + ": " + what);
    };
    // Finishes the record being read; -1 when it is not valid.
    auto finish = [&](std::vector<std::string> &lines, bool raw) -> int {
        // True at the first header, and at the end of a source without records, which is accepted
        // and gives an empty list.
        if (out.empty()) return 0;
        kv_strings_raw &rec = out.back();
        if (!raw) {
            rec.lines = static_cast<int32_t>(lines.size());
            if (lines.empty()) return fail(rec.source_line, "record " + std::to_string(rec.number) + " has no text");
            for (size_t n = 0; n < lines.size(); ++n) {
                if (n) rec.text += '\n';
                rec.text += lines[n];
            }
        }
        // For a plain record this is where more than 50 lines or more than 20480 joined bytes are
        // caught; the error names the header's line.
        std::string why = strings_raw_problem(rec);
        if (!why.empty()) return fail(rec.source_line, "record " + std::to_string(rec.number) + ": " + why);
        lines.clear();
        return 0;
    };

    std::vector<std::string> lines;
    bool raw = false, raw_taken = false;
    int lineno = 0;
    size_t pos = 0;
    while (pos < source.size()) {
        size_t end = source.find('\n', pos);
        if (end == std::string_view::npos) end = source.size();
        std::string_view line = source.substr(pos, end - pos);
        pos = end + 1;
        ++lineno;

        // This must come before the comment, empty-line and header tests, because escape_raw
        // leaves a leading "#" or "@" as it is.
        if (raw && !raw_taken) {
            // The one escaped line of a raw record.
            if (!unescape_raw(line, out.back().text)) return fail(lineno, "bad escape in raw record text");
            raw_taken = true;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        if (line.find('\0') != std::string_view::npos) return fail(lineno, "NUL byte in text");
        if (line[0] == '@') {
            if (raw && !raw_taken) return fail(lineno, "raw record without its text line");
            // Has to run before the new record is pushed and raw is overwritten, since finish
            // works on out.back() with the old record's form.
            if (finish(lines, raw) != 0) return -1;
            header h;
            if (!parse_header(line, h))
                return fail(lineno, "bad record header (text that begins with @ is written \\@)");
            if (h.number < 1 || h.number > max_number) return fail(lineno, "record number must be 1 to 20000");
            kv_strings_raw rec;
            rec.number = static_cast<int32_t>(h.number);
            rec.source_line = lineno;
            if (h.raw) {
                if (h.lines < 1 || h.lines > max_lines) return fail(lineno, "a record has 1 to 50 lines");
                rec.lines = static_cast<int32_t>(h.lines);
            }
            // A repeated number is kept in out and only warned about. The map entry is not
            // replaced, so a third copy also names the line of the first.
            auto seen = first_line.find(rec.number);
            if (seen != first_line.end())
                warn(lineno, "record " + std::to_string(rec.number) + " repeats the one of line " +
                                 std::to_string(seen->second) + "; the first one is used");
            else
                first_line[rec.number] = lineno;
            out.push_back(std::move(rec));
            raw = h.raw;
            raw_taken = false;
            continue;
        }
        if (out.empty()) return fail(lineno, "text before the first record header");
        if (raw) return fail(lineno, "a raw record has one text line");
        if (line.find('\r') != std::string_view::npos)
            warn(lineno, "carriage return in text (write \\r\\n to break a reply line)");
        // Undoes needs_escape by dropping one backslash: \@x becomes @x, and \\#x becomes \#x. No
        // NUL test is needed here, as lines containing one were refused above.
        if (line[0] == '\\' && line.size() > 1 && std::strchr("@#\\", line[1])) line.remove_prefix(1);
        lines.emplace_back(line);
    }
    if (raw && !raw_taken) return fail(lineno, "raw record without its text line");
    // The last record has no following header to finish it.
    if (finish(lines, raw) != 0) return -1;
    return 0;
}

// Records are not checked here. The round trip holds for those that strings_raw_problem accepts,
// apart from source_line, which the parser sets anew.
std::string strings_source_text(const std::vector<kv_strings_raw> &records)
{
    std::string out;
    for (const kv_strings_raw &rec : records) {
        if (!out.empty()) out += '\n';
        if (plain_form(rec)) {
            out += '@' + std::to_string(rec.number) + '\n';
            size_t pos = 0;
            // For "a\nb" pos goes 0, 2, 4 and the loop ends past the size of 3. plain_form has
            // excluded a final line feed, which would give an extra empty line here.
            while (pos <= rec.text.size()) {
                size_t end = rec.text.find('\n', pos);
                if (end == std::string::npos) end = rec.text.size();
                std::string_view line(rec.text.data() + pos, end - pos);
                if (needs_escape(line)) out += '\\';
                out.append(line);
                out += '\n';
                pos = end + 1;
            }
        } else {
            out += '@' + std::to_string(rec.number) + " lines=" + std::to_string(rec.lines) + " raw\n";
            out += escape_raw(rec.text);
            out += '\n';
        }
    }
    return out;
}

// The length goes between number and line count, as the file layout requires. Nothing is
// validated, so callers should have checked the records with strings_raw_problem.
std::string strings_binary(const std::vector<kv_strings_raw> &records)
{
    std::string out;
    for (const kv_strings_raw &rec : records) {
        append_int32(out, rec.number);
        append_int32(out, static_cast<int32_t>(rec.text.size()));
        append_int32(out, rec.lines);
        out += rec.text;
    }
    return out;
}

int strings_binary_parse(std::string_view image, std::vector<kv_strings_raw> &out, std::string &error)
{
    out.clear();
    size_t pos = 0;
    // pos never passes the image size, because the text length is checked before pos moves over
    // it, so the unsigned subtraction cannot wrap.
    while (image.size() - pos >= 12) {
        int32_t h[3];
        std::memcpy(h, image.data() + pos, sizeof h);
        kv_strings_raw rec;
        rec.number = h[0];
        rec.lines = h[2];
        std::string at = " (record #" + std::to_string(h[0]) + " at byte " + std::to_string(pos) + ")";
        // The length must be known to be positive before the casts to size_t below, where a
        // negative value would turn into a huge one.
        if (h[1] < 1 || h[1] > max_length || h[0] < 1 || h[0] > max_number || h[2] < 1 || h[2] > max_lines) {
            error = "corrupted header" + at;
            return -1;
        }
        pos += 12;
        if (image.size() - pos < static_cast<size_t>(h[1])) {
            error = "text cut short" + at;
            return -1;
        }
        rec.text.assign(image.substr(pos, static_cast<size_t>(h[1])));
        pos += static_cast<size_t>(h[1]);
        // Number, length and declared count are already in range, so only a text with too few
        // lines can still fail.
        std::string why = strings_raw_problem(rec);
        if (!why.empty()) {
            error = why + at;
            return -1;
        }
        out.push_back(std::move(rec));
    }
    // Catches 1 to 11 trailing bytes, too few for a header. load_strings ends successfully on such
    // a remainder, so this check is stricter. An empty image passes with no records.
    if (pos != image.size()) {
        error = std::to_string(image.size() - pos) + " bytes left over after the last record";
        return -1;
    }
    return 0;
}
