// The listings of site text files: the text engine stops at each listing
// line and this layer, which sits above the listers, sends the listing.
#include "transfer/site_text.h"
#include <cstdlib>
#include "online/who.h"
#include "sitedb/dirlog.h"
#include "sitedb/nukelog.h"
#include "sitedb/laston.h"
#include "sitedb/oneliners.h"
#include "sitedb/requests.h"
#include "sitedb/stats.h"
#include "transfer/cwd.h"
#include "text/templates.h"

namespace {

// Cuts spaces and tabs only. The result is a view into the caller's characters, so it must not
// outlive them; blank input gives an empty view.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The count field is two characters wide whatever it holds: "5 ." gives 5 and ".", while "100"
// gives 10 and leaves "0", which is not "." and so passes nullptr.
void new_dirs(int code, std::string_view args)
{
    // Copied because atoi needs a terminated string, which a view does not promise; text without
    // leading digits counts as 0.
    std::string digits(args.substr(0, 2));
    int count = std::atoi(digits.c_str());
    // substr throws when its start lies past the end, so arguments shorter than two characters
    // start at their own size.
    std::string_view rest = trimmed(args.substr(args.size() < 2 ? args.size() : 2));
    show_new_dirs(code, rest == "." ? "." : nullptr, count);
}

// The top lists a text file may hold, by line command word.
int top_of(const std::string &word)
{
    static const struct {
        const char *word;
        int kind;
    } tops[] = {
        {"WEEKUP", TOP_WKUP},    {"WEEKDN", TOP_WKDN},     {"DAYUP", TOP_DAYUP},    {"DAYDN", TOP_DAYDN},
        {"MONTHUP", TOP_MONTHUP}, {"MONTHDN", TOP_MONTHDN}, {"ALLUP", TOP_ALUP},     {"ALLDN", TOP_ALDN},
        {"GALLTOP", TOP_GPAL},   {"GWKTOP", TOP_GPWK},     {"GWKDOWN", TOP_GPWD},   {"GALLDOWN", TOP_GPAD},
        {"NUKETOP", TOP_NUKETOP},
    };
    for (const auto &t : tops)
        if (word == t.word) return t.kind;
    // The caller takes a result of 0 or more as a list, so -1 makes an unknown word send nothing.
    return -1;
}

} // namespace

int show_site_text(int code, const char *path)
{
    text_show show(code, path);
    // Each listing goes out before next() is called again, which keeps it in its place between the
    // text lines.
    while (show.next() == text_show::LISTING) {
        const std::string &word = show.listing();
        if (word == "WHO") who_listing(code, WHO_IN_TEXT);
        else if (word == "NEW") new_dirs(code, show.listing_args());
        else if (word == "NUKES" || word == "UNNUKES")
            show_nukes(code, std::atoi(std::string(show.listing_args().substr(0, 2)).c_str()), word == "UNNUKES");
        else if (word == "REQS") list_requests(code, true);
        else if (word == "ONEL") list_oneliners(code, true);
        else if (word == "LASTON") list_laston(code, laston_filter{}, true);
        else if (int top = top_of(word); top >= 0)
            site_top(code, top, std::string(trimmed(show.listing_args())).c_str(), g_cwd.stat_section, true);
    }
    return show.lines();
}
