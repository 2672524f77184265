// kvsite keywords: the keyword table of the configuration, as text or as the
// keyword list of the korvud.conf(5) manual page (built from this output).
#include "kvsite.h"
#include "config/keywords.h"
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *use_text(kv_keyword_use use)
{
    return use == KW_FIRST_LINE ? "first line" : use == KW_EACH_LINE ? "each line" : "structure";
}

// roff text: a leading dot or quote would start a request, a backslash an escape.
std::string roff(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '\\') out += "\\e";
        else if (*p == '-') out += "\\-";
        else out += *p;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

int run_keywords(int argc, char **argv)
{
    bool man = argc == 2 && std::strcmp(argv[1], "--man") == 0;
    if (argc > 2 || (argc == 2 && !man)) return kvsite_usage("keywords");
    for (unsigned i = 0; i < kv_keyword_count; ++i) {
        const kv_keyword &k = kv_keywords[i];
        const char *forms = *k.forms ? k.forms : "(no arguments)";
        if (man) std::printf(".TP\n.B %s\n%s; %s\n", roff(k.name).c_str(), roff(forms).c_str(), use_text(k.use));
        else std::printf("%-24s %-12s %s\n", k.name, use_text(k.use), forms);
    }
    const char *custom = "custom-NAME";
    if (man) std::printf(".TP\n.B %s\nlist; first line (the right of the custom SITE command NAME)\n", roff(custom).c_str());
    else std::printf("%-24s %-12s %s\n", custom, use_text(kv_custom_right.use), kv_custom_right.forms);
    return 0;
}

} // namespace

KVSITE_COMMAND(keywords, "keywords", "[--man]",
               "list the configuration keywords with the forms of their arguments (what check tests)", run_keywords);
