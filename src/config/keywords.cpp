// The configuration keywords with their argument forms (see keywords.h).
#include "config/keywords.h"
#include <algorithm>
#include <strings.h>

namespace {
// Holds the fixed table of configuration keywords and the lookup in it. Each row pairs a keyword
// with how its lines are used and the form of its arguments. The lookup cuts the keyword it is
// given and the name in a row to the same length and compares them without regard to case. Rights
// of custom SITE commands have no row: once the table has been searched, a test of their prefix
// leads to one shared entry. The data is constant and the lookup keeps no state, so calls need no
// order and returned pointers stay valid for the whole run.
constexpr size_t keyword_cut = 20; // the reader keeps 20 characters of a keyword
} // namespace

// The second field has to follow the way the code reads the keyword: cscript is walked in a loop
// and so is KW_EACH_LINE, while pasv_ports is looked up once and so is KW_FIRST_LINE. The forms
// are plain strings, so a misspelt one still compiles. For example, "num yesno pattern list" of
// creditloss needs at least four arguments, because a list takes one token or more, and "num num?"
// of max_users accepts one or two. Names are compared literally: "-msg*" is a keyword ending in an
// asterisk, not a pattern.
const kv_keyword kv_keywords[] = {
    // Lines the reader itself obeys. An include names a file of the host
    // system: it is read before the change of root.
    {"include", KW_STRUCTURE, "hostfile"},
    {"ifip", KW_STRUCTURE, "pattern+"},
    {"elseip", KW_STRUCTURE, ""},
    {"endifip", KW_STRUCTURE, ""},

    // Site layout and start-up.
    {"rootpath", KW_FIRST_LINE, "hostdir"},
    {"datapath", KW_FIRST_LINE, "dir"},
    {"pwd_path", KW_FIRST_LINE, "file"},
    {"grp_path", KW_FIRST_LINE, "file"},
    {"timezone", KW_FIRST_LINE, "int"},
    {"valid_ip", KW_FIRST_LINE, "ipv4+"},
    {"bouncer_ip", KW_FIRST_LINE, "host+"},
    {"reload_config", KW_FIRST_LINE, "file"},
    {"banner", KW_FIRST_LINE, "file"},
    {"login_prompt", KW_FIRST_LINE, "text"},
    {"sitename_long", KW_FIRST_LINE, "text"},
    {"sitename_short", KW_FIRST_LINE, "text"},
    {"email", KW_FIRST_LINE, "text"},
    {"disable_logintime_update", KW_FIRST_LINE, "bool"},
    {"ipc_key", KW_FIRST_LINE, "hex"},
    {"ipc_key_dirlog", KW_FIRST_LINE, "hex"},
    {"max_users", KW_FIRST_LINE, "num num?"},
    {"max_prelogin_per_ip", KW_FIRST_LINE, "num"},
    {"login_timeout", KW_FIRST_LINE, "num"},
    {"login_failure_limit", KW_FIRST_LINE, "num num num"},
    {"idle_commands", KW_FIRST_LINE, "word+"},
    {"shutdown", KW_FIRST_LINE, "list"},
    {"botscript_path", KW_FIRST_LINE, "file"},
    {"color_mode", KW_FIRST_LINE, "num"},

    // Data connections.
    {"ipv6", KW_FIRST_LINE, "switch"},
    {"ipv6_rfc_response", KW_FIRST_LINE, "switch"},
    {"pasv_addr", KW_EACH_LINE, "host switch?"},
    {"active_addr", KW_EACH_LINE, "host switch?"},
    {"pasv_addr6", KW_EACH_LINE, "ipv6 switch?"},
    {"active_addr6", KW_EACH_LINE, "ipv6 switch?"},
    {"pasv_ports", KW_FIRST_LINE, "port+"},
    {"active_ports", KW_FIRST_LINE, "port+"},
    {"allow_fxp", KW_EACH_LINE, "yesno yesno yesno list"},

    // Transfers.
    {"sim_xfers", KW_FIRST_LINE, "int int?"},
    {"mmap_amount", KW_FIRST_LINE, "num"},
    {"dl_sendfile", KW_FIRST_LINE, "num"},
    {"file_dl_count", KW_FIRST_LINE, "num"},
    {"ascii_downloads", KW_FIRST_LINE, "num pattern*"},
    {"creditloss", KW_EACH_LINE, "num yesno pattern list"},
    {"noretrieve", KW_EACH_LINE, "word+"},
    {"freefile", KW_EACH_LINE, "pattern list"},
    {"free_space", KW_FIRST_LINE, "num"},
    {"creditcheck", KW_EACH_LINE, "pattern num list"},
    {"calc_crc", KW_EACH_LINE, "pattern*"},
    {"nodupecheck", KW_EACH_LINE, "pattern*"},
    {"dl_incomplete", KW_FIRST_LINE, "int"},
    {"ul_buffered_force", KW_FIRST_LINE, "num"},
    {"speed_limit", KW_EACH_LINE, "pattern num num list"},

    // Uploads and file operations.
    {"path-filter", KW_EACH_LINE, "word file regex+"},
    {"pre_check", KW_EACH_LINE, "file pattern*"},
    {"post_check", KW_EACH_LINE, "file pattern*"},
    {"pre_dir_check", KW_EACH_LINE, "file pattern*"},
    {"pre_del_check", KW_EACH_LINE, "file pattern*"},
    {"file_names", KW_FIRST_LINE, "num upper|lower? word*"},
    {"dir_names", KW_FIRST_LINE, "num upper|lower? word*"},

    // Working directory and listings.
    {"alias", KW_EACH_LINE, "word dir"},
    {"cdpath", KW_EACH_LINE, "dir"},
    {"msgpath", KW_EACH_LINE, "pattern word list"},
    {"newsfile", KW_FIRST_LINE, "file list?"},
    {"show_diz", KW_EACH_LINE, "word list?"},
    {"show_totals", KW_EACH_LINE, "num pattern+"},
    {"stat_section", KW_EACH_LINE, "word pattern yesno"},
    {"privpath", KW_EACH_LINE, "path list"},
    {"privgroup", KW_EACH_LINE, "word text?"},
    {"hidden_files", KW_EACH_LINE, "path pattern+"},
    {"use_dir_size", KW_FIRST_LINE, "B|K|M path*"},
    {"lslong", KW_FIRST_LINE, "word num?"},

    // Site databases.
    {"dupe_check", KW_FIRST_LINE, "num"},
    {"ignore_type", KW_EACH_LINE, "pattern+"},
    {"xdupe", KW_EACH_LINE, "pattern*"},
    {"nukedir_style", KW_FIRST_LINE, "word num num"},
    {"empty_nuke", KW_FIRST_LINE, "num"},
    {"multiplier_max", KW_FIRST_LINE, "num"},
    {"requests", KW_FIRST_LINE, "path num"},
    {"oneliners", KW_FIRST_LINE, "num"},
    {"lastonline", KW_FIRST_LINE, "num num?"},

    // Accounts, logins and listings of users.
    {"master", KW_FIRST_LINE, "word+"},
    {"userrejectsecure", KW_FIRST_LINE, "list"},
    {"userrejectinsecure", KW_FIRST_LINE, "list"},
    {"welcome_msg", KW_EACH_LINE, "file list?"},
    {"goodbye_msg", KW_EACH_LINE, "file list?"},
    {"secure_ip", KW_EACH_LINE, "num num num list"},
    {"secure_pass", KW_EACH_LINE, "word list"},
    {"banned_users", KW_EACH_LINE, "word+"},
    {"total_users", KW_FIRST_LINE, "num"},
    {"min_homedir", KW_FIRST_LINE, "dir"},
    {"tagline", KW_FIRST_LINE, "text"},
    {"max_ustats", KW_EACH_LINE, "num list"},
    {"max_gstats", KW_EACH_LINE, "num list"},
    {"hideuser", KW_FIRST_LINE, "list"},

    // Commands and scripts.
    {"site_cmd", KW_EACH_LINE, "word IS|TEXT|EXEC word word*"},
    {"max_sitecmd_lines", KW_FIRST_LINE, "num"},
    {"cscript", KW_EACH_LINE, "word pre|post file"},

    // TLS. The certificate is read before the change of root.
    {"RSA_CERT_FILE", KW_FIRST_LINE, "hostfile"},
    {"DSA_CERT_FILE", KW_FIRST_LINE, "hostfile"},
    {"CIPHERS_FOR_CTRL", KW_FIRST_LINE, "ciphers"},
    {"CIPHERS_FOR_DATA", KW_FIRST_LINE, "ciphers"},
    {"CIPHERS_FOR_DIR", KW_FIRST_LINE, "ciphers"},
    {"TLS_FTPS", KW_FIRST_LINE, "num"},
    {"denydatauncrypted", KW_FIRST_LINE, "list"},
    {"denydiruncrypted", KW_FIRST_LINE, "list"},

    // Path rules: a path pattern, then who; the first matching line decides.
    {"upload", KW_EACH_LINE, "pattern list"},
    {"resume", KW_EACH_LINE, "pattern list"},
    {"overwrite", KW_EACH_LINE, "pattern list"},
    {"download", KW_EACH_LINE, "pattern list"},
    {"makedir", KW_EACH_LINE, "pattern list"},
    {"delete", KW_EACH_LINE, "pattern list"},
    {"deleteown", KW_EACH_LINE, "pattern list"},
    {"rename", KW_EACH_LINE, "pattern list"},
    {"renameown", KW_EACH_LINE, "pattern list"},
    {"filemove", KW_EACH_LINE, "pattern list"},
    {"nuke", KW_EACH_LINE, "pattern list"},
    {"dirlog", KW_EACH_LINE, "pattern list"},
    {"nostats", KW_EACH_LINE, "pattern list"},
    {"hideinwho", KW_EACH_LINE, "pattern list"},

    // Who may run each SITE command (custom commands: custom-NAME).
    {"-addip", KW_FIRST_LINE, "list"},      {"-adduser", KW_FIRST_LINE, "list"},
    {"-change", KW_FIRST_LINE, "list"},     {"-changeallot", KW_FIRST_LINE, "list"},
    {"-changeflags", KW_FIRST_LINE, "list"}, {"-changehomedir", KW_FIRST_LINE, "list"},
    {"-changeratio", KW_FIRST_LINE, "list"}, {"-changesratio", KW_FIRST_LINE, "list"},
    {"-chgadmin", KW_FIRST_LINE, "list"},   {"-chgrp", KW_FIRST_LINE, "list"},
    {"-chgrp-priv", KW_FIRST_LINE, "list"}, {"-chmod", KW_FIRST_LINE, "list"},
    {"-chpass", KW_FIRST_LINE, "list"},     {"-delip", KW_FIRST_LINE, "list"},
    {"-delownip", KW_FIRST_LINE, "list"},   {"-deluser", KW_FIRST_LINE, "list"},
    {"-dirs", KW_FIRST_LINE, "list"},       {"-emulate", KW_FIRST_LINE, "list"},
    {"-errlog", KW_FIRST_LINE, "list"},     {"-flags", KW_FIRST_LINE, "list"},
    {"-gadduser", KW_FIRST_LINE, "list"},   {"-ginfo", KW_FIRST_LINE, "list"},
    {"-give", KW_FIRST_LINE, "list"},       {"-group", KW_FIRST_LINE, "list"},
    {"-groupcomment", KW_FIRST_LINE, "list"}, {"-groups", KW_FIRST_LINE, "list"},
    {"-grp", KW_FIRST_LINE, "list"},        {"-grpadd", KW_FIRST_LINE, "list"},
    {"-grpchange", KW_FIRST_LINE, "list"},  {"-grpdel", KW_FIRST_LINE, "list"},
    {"-grpnfo", KW_FIRST_LINE, "list"},     {"-grpren", KW_FIRST_LINE, "list"},
    {"-grpstats", KW_FIRST_LINE, "list"},   {"-help", KW_FIRST_LINE, "list"},
    {"-info", KW_FIRST_LINE, "list"},       {"-kick", KW_FIRST_LINE, "list"},
    {"-kill", KW_FIRST_LINE, "list"},       {"-laston", KW_FIRST_LINE, "list"},
    {"-logins", KW_FIRST_LINE, "list"},     {"-misc", KW_FIRST_LINE, "list"},
    {"-msg", KW_FIRST_LINE, "list"},        {"-msg*", KW_FIRST_LINE, "list"},
    {"-msg=", KW_FIRST_LINE, "list"},       {"-msg{", KW_FIRST_LINE, "list"},
    {"-nuke", KW_FIRST_LINE, "list"},       {"-onel", KW_FIRST_LINE, "list"},
    {"-oneladd", KW_FIRST_LINE, "list"},    {"-passwd", KW_FIRST_LINE, "list"},
    {"-predupe", KW_FIRST_LINE, "list"},    {"-purge", KW_FIRST_LINE, "list"},
    {"-readd", KW_FIRST_LINE, "list"},      {"-renuser", KW_FIRST_LINE, "list"},
    {"-reqlog", KW_FIRST_LINE, "list"},     {"-request", KW_FIRST_LINE, "list"},
    {"-requestadd", KW_FIRST_LINE, "list"}, {"-seen", KW_FIRST_LINE, "list"},
    {"-show", KW_FIRST_LINE, "list"},       {"-showhiddenusers", KW_FIRST_LINE, "list"},
    {"-stat", KW_FIRST_LINE, "list"},       {"-stats", KW_FIRST_LINE, "list"},
    {"-swho", KW_FIRST_LINE, "list"},       {"-syslog", KW_FIRST_LINE, "list"},
    {"-take", KW_FIRST_LINE, "list"},       {"-traffic", KW_FIRST_LINE, "list"},
    {"-undupe", KW_FIRST_LINE, "list"},     {"-unnuke", KW_FIRST_LINE, "list"},
    {"-user", KW_FIRST_LINE, "list"},       {"-usercomment", KW_FIRST_LINE, "list"},
    {"-userextra", KW_FIRST_LINE, "list"},  {"-userothers", KW_FIRST_LINE, "list"},
    {"-users", KW_FIRST_LINE, "list"},      {"-who", KW_FIRST_LINE, "list"},
    {"-wipe", KW_FIRST_LINE, "list"},
};
// The count has to be computed here, where the array has its full type: keywords.h declares it
// without a size, and sizeof does not compile on that. It follows added or removed rows by itself.
// The table has no closing sentinel row, so code that walks it from another source must stop at
// this count. The extern declarations in the header also give both constants external linkage,
// which const would otherwise deny them.
const unsigned kv_keyword_count = sizeof kv_keywords / sizeof kv_keywords[0];

// Scans the rows from the top and returns the first match, so of two names that agree in their
// first 20 characters the lower one could not be found. The result points into constant storage
// and must not be freed. A row that is found says nothing about the arguments on the line; the
// caller has to test those against its forms.
const kv_keyword *kv_keyword_find(std::string_view keyword)
{
    // The same cut is applied to both sides, so a caller may pass a keyword in full or as the
    // reader stored it. For example, disable_logintime_update has 24 characters and is stored as
    // "disable_logintime_up", which equals the row's name only after that name is cut too. Were
    // keyword_cut raised to 24 without changing the reader, the lengths 20 and 24 would differ and
    // this valid line would count as unknown.
    std::string_view cut = keyword.substr(0, std::min(keyword.size(), keyword_cut));
    for (const kv_keyword &k : kv_keywords) {
        std::string_view name(k.name);
        name = name.substr(0, std::min(name.size(), keyword_cut));
        // The lengths must be equal first, because strncasecmp looks at no more than the given
        // number of characters. Without that test "nuke" would match the earlier row nukedir_style
        // on its first four characters, and an empty keyword would match the very first row, since
        // comparing zero characters gives 0. The explicit length is also needed because a
        // string_view need not end in a null character.
        if (name.size() == cut.size() && strncasecmp(name.data(), cut.data(), cut.size()) == 0) return &k;
    }
    // The length must exceed the prefix, so "custom-" with no name after it is unknown, while
    // "custom-x" is accepted. The entry returned is the same for every such right and its name
    // field holds just the prefix; a caller that needs the command's name must take it from its
    // own keyword. The cut leaves 13 characters after the prefix.
    if (cut.size() > kv_custom_right_prefix.size() &&
        strncasecmp(cut.data(), kv_custom_right_prefix.data(), kv_custom_right_prefix.size()) == 0)
        return &kv_custom_right;
    return nullptr;
}
