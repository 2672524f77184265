// The keyword table knows every keyword the code looks up, so that kvsite
// check never calls a keyword of the server unknown.
#include "config/keywords.h"
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Keyword literals handed to the lookups of the configuration, and the
// rights of the SITE table rows.
std::set<std::string> keywords_in_sources()
{
    static const std::regex lookup(
        R"re(\b(?:config_next|config_string|config_int|config_lines|check_permission|check_path_rule|user_listed|refuse_permission|first_arg|online_setting_key|build_ring4|build_ring6|apply_name_rule|first_entry)\(\s*"([^"]+)")re");
    static const std::regex site_row(R"re(\{SITE_[A-Z]+,\s*"(-[^"]+)"(?:,\s*"(-[^"]+)")?)re");
    std::set<std::string> found;
    for (const auto &f : std::filesystem::recursive_directory_iterator(std::string(KV_SOURCE_DIR) + "/src")) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        for (std::sregex_iterator m(s.begin(), s.end(), lookup), end; m != end; ++m) found.insert((*m)[1]);
        for (std::sregex_iterator m(s.begin(), s.end(), site_row), end; m != end; ++m) {
            found.insert((*m)[1]);
            if ((*m)[2].matched) found.insert((*m)[2]);
        }
    }
    return found;
}

TEST(KeywordTable, KnowsEveryKeywordTheCodeReads)
{
    std::set<std::string> used = keywords_in_sources();
    // the scan must see the lookups at all
    ASSERT_GT(used.size(), 80u);
    for (const std::string &kw : used) {
        if (kw == kv_custom_right_prefix) continue; // "custom-" + name, built at run time
        EXPECT_NE(kv_keyword_find(kw), nullptr) << kw << " is read by the code but missing from the keyword table";
    }
}

TEST(KeywordTable, LookupFollowsTheReader)
{
    ASSERT_NE(kv_keyword_find("MAX_USERS"), nullptr); // case does not matter
    EXPECT_STREQ(kv_keyword_find("Max_Users")->name, "max_users");
    // the reader keeps 20 characters of a keyword
    ASSERT_NE(kv_keyword_find("disable_logintime_up"), nullptr);
    EXPECT_STREQ(kv_keyword_find("disable_logintime_up")->name, "disable_logintime_update");
    EXPECT_EQ(kv_keyword_find("custom-rules"), &kv_custom_right);
    EXPECT_EQ(kv_keyword_find("custom-"), nullptr);
    EXPECT_EQ(kv_keyword_find("max_user"), nullptr);
    EXPECT_EQ(kv_keyword_find(""), nullptr);
}

TEST(KeywordTable, EachKeywordOnceWithKnownForms)
{
    static const std::set<std::string> forms = {"num",  "int",  "hex",     "switch",   "yesno",   "bool",
                                                "port", "ipv4", "ipv6",    "host",     "word",    "text",
                                                "pattern", "regex", "path", "dir",     "file",    "hostdir",
                                                "hostfile", "ciphers", "list"};
    std::set<std::string> names;
    for (unsigned i = 0; i < kv_keyword_count; ++i) {
        const kv_keyword &k = kv_keywords[i];
        std::string lower = k.name;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(names.insert(lower).second) << k.name << " is in the table twice";
        std::istringstream words(k.forms);
        std::string f;
        while (words >> f) {
            char last = f.back();
            if (last == '?' || last == '*' || last == '+') f.pop_back();
            if (f.find('|') != std::string::npos) continue; // a choice of words
            EXPECT_TRUE(forms.count(f)) << k.name << ": unknown form " << f;
        }
    }
}

} // namespace
