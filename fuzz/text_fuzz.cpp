// Fuzzes the text engine: the input is a text file of the site's text
// folder, shown through the stepper (variants, conditions, line commands,
// listing lines) with every line also expanded on its own. The cookie
// values of all kinds are set once. Files shown by "%!", "%=" and "%@" must
// be named "/T/<name>": they are taken from the scratch text folder, which
// holds a few fixed files made once; any other path, "%EXEC" and "%LOGOUT"
// are turned into plain text so that no input runs programs, reads devices
// or ends the process.
#include "core/session.h"
#include "text/templates.h"
#include "common/fuzz_io.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {
std::string g_text_dir;

void setup()
{
    if (!g_text_dir.empty()) return;
    const std::string &dir = kvfuzz::scratch_dir();
    g_text_dir = dir + "/text/";
    ::mkdir(g_text_dir.c_str(), 0755);
    kvfuzz::put_file("text/inc", "included %U of %G\n%[%-10s]U|%[%5.2f]Bo|%%\n");
    kvfuzz::put_file("text/inc.1", "variant one %u\n");
    kvfuzz::put_file("text/loop", "%!" + g_text_dir + "loop\n");
    kvfuzz::put_file("text/empty", "");
    g_core.data_path = dir;
    g_text = kv_text_values{};
    g_text.set_text("U", "fuzzer");
    g_text.set_text("G", "grp");
    g_text.set_text("u", "fuzzer");
    g_text.set_int("Iu", 42);
    g_text.set_int("F", -7);
    g_text.set_real("Bo", 3.25);
    g_text.set_size_kib("B", 123456789);
    g_text.set_size_kib("A", -1);
    g_text.set_text("P", "%U%G%%");
    g_text.user_flags = "13";
    g_text.user_groups = {"grp", "other"};
    for (int i = 0; i < 10; ++i) g_listing.set_slot(i, "slot" + std::to_string(i));
    g_listing.counter = 3;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The path part of a "%!", "%=" or "%@" line as the engine finds it: npos
// when the line names none.
size_t path_start(std::string_view line)
{
    if (line.size() < 2 || line[0] != '%') return std::string_view::npos;
    std::string_view rest = line.substr(2);
    size_t base = 2;
    if (line[1] == '!') {
        size_t first = rest.find_first_not_of(" \t");
        return first == std::string_view::npos ? first : base + first;
    }
    if (line[1] == '=') {
        size_t slash = rest.find('/');
        return slash == std::string_view::npos ? std::string_view::npos : base + slash;
    }
    if (line[1] == '@') {
        size_t first = rest.find_first_not_of(" \t");
        if (first == std::string_view::npos) return first;
        size_t blank = rest.find(' ', first);
        if (blank == std::string_view::npos) return blank;
        size_t p = rest.find_first_not_of(" \t", blank);
        return p == std::string_view::npos ? p : base + p;
    }
    return std::string_view::npos;
}

std::string sanitize(std::string_view in)
{
    std::string out;
    while (!in.empty()) {
        std::string_view line, rest;
        kvfuzz::split(in, '\n', line, rest);
        bool had_newline = line.size() < in.size();
        in = rest;
        std::string l(line);
        for (size_t at; (at = l.find("%LOGOUT")) != std::string::npos;) l[at + 1] = 'l';
        if (l.compare(0, 5, "%EXEC") == 0) l[0] = '#';
        size_t p = path_start(l);
        if (p != std::string::npos) {
            std::string path(trim(std::string_view(l).substr(p)));
            if (path.compare(0, 3, "/T/") == 0 && path.find("..") == std::string::npos &&
                path.find_first_of(" \t") == std::string::npos)
                l = l.substr(0, p) + g_text_dir + path.substr(3);
            else
                l[0] = '#';
        }
        out += l;
        if (had_newline) out += '\n';
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    kvfuzz::use_memory_channel(nullptr, 0);
    std::string text = sanitize(std::string_view(reinterpret_cast<const char *>(data), size));
    kvfuzz::put_file("text/input", text);

    {
        text_show show(200, (g_text_dir + "input").c_str());
        for (int steps = 0; steps < 1000 && show.next() == text_show::LISTING; ++steps) {
        }
    }
    struct stat st {};
    st.st_size = static_cast<off_t>(size);
    std::string_view rest(text);
    for (int n = 0; n < 64 && !rest.empty(); ++n) {
        std::string_view line;
        kvfuzz::split(rest, '\n', line, rest);
        std::string out = expand_cookies(200, line.substr(0, 1023), n & 1 ? &st : nullptr);
        (void)out;
        std::string_view name, format;
        kvfuzz::split(line.substr(0, 64), ' ', name, format);
        std::string one;
        (void)expand_one_cookie(name, format.substr(0, 32), one, &st);
    }
    return 0;
}
