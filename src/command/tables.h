// The command table and the SITE table: names, lexer states, help texts.
#pragma once
#include <cstddef>

// Defines the FTP commands and the SITE sub-commands once each, as lists of macro rows, from which
// everything else is generated. An includer passes a macro to KV_COMMANDS or KV_SITE_COMMANDS and
// it is applied to each row: here that yields the ids, and in tables.cpp the entries of kv_cmdtab
// and kv_sitetab. Ids and entries therefore keep the same order and cannot drift apart. A typed
// word is turned into its entry by lookup_command, and the entry's id then selects the work, as
// site_command does. The states below tell the lexer how to read what follows a word.
enum kv_lex_state { LEX_WORD, LEX_ARGS, LEX_STRING, LEX_REST, LEX_OPTIONAL, LEX_EMPTY, LEX_EMPTY_REST, LEX_SITE_WORD, LEX_NUMBER };

// Each row gives the name, the lexer state for the argument, whether the command is implemented,
// and the help text. The name is used both as a string and as the tail of an identifier, so RETR
// yields "RETR" and CMD_RETR and must be written in upper case, the form lookups expect. Each row
// but the last ends in a backslash, so a row added at the end needs one on the row before it. A
// comment starting with two slashes inside the list would swallow the rows after it.
#define KV_COMMANDS(X) \
    X(USER, LEX_STRING, true, "<sp> username") \
    X(PASS, LEX_EMPTY, true, "<sp> password") \
    X(IDNT, LEX_STRING, true, "IDNT ident@ip:host") \
    X(ACCT, LEX_STRING, false, "(specify account)") \
    X(SMNT, LEX_ARGS, false, "(structure mount)") \
    X(REIN, LEX_ARGS, false, "(reinitialize server state)") \
    X(QUIT, LEX_ARGS, true, "(terminate service)") \
    X(PORT, LEX_ARGS, true, "<sp> b0, b1, b2, b3, b4") \
    X(PASV, LEX_ARGS, true, "(set server in passive mode)") \
    X(EPSV, LEX_OPTIONAL, true, "<sp> addr-mode") \
    X(EPRT, LEX_STRING, true, "<sp> port-addr") \
    X(TYPE, LEX_ARGS, true, "<sp> [ A | E | I | L ]") \
    X(STRU, LEX_ARGS, true, "(specify file structure)") \
    X(MODE, LEX_ARGS, true, "(specify transfer mode)") \
    X(RETR, LEX_STRING, true, "<sp> file-name") \
    X(STOR, LEX_STRING, true, "<sp> file-name") \
    X(APPE, LEX_STRING, true, "<sp> file-name") \
    X(MLFL, LEX_OPTIONAL, false, "(mail file)") \
    X(MAIL, LEX_OPTIONAL, false, "(mail to user)") \
    X(MSND, LEX_OPTIONAL, false, "(mail send to terminal)") \
    X(MSOM, LEX_OPTIONAL, false, "(mail send to terminal or mailbox)") \
    X(MSAM, LEX_OPTIONAL, false, "(mail send to terminal and mailbox)") \
    X(MRSQ, LEX_OPTIONAL, false, "(mail recipient scheme question)") \
    X(MRCP, LEX_STRING, false, "(mail recipient)") \
    X(ALLO, LEX_ARGS, true, "allocate storage (vacuously)") \
    X(REST, LEX_STRING, true, "(restart command)") \
    X(RNFR, LEX_STRING, true, "<sp> file-name") \
    X(RNTO, LEX_STRING, true, "<sp> file-name") \
    X(ABOR, LEX_ARGS, true, "(abort operation)") \
    X(FEAT, LEX_ARGS, true, "(list features)") \
    X(DELE, LEX_STRING, true, "<sp> file-name") \
    X(CWD, LEX_OPTIONAL, true, "[ <sp> directory-name ]") \
    X(XCWD, LEX_OPTIONAL, true, "[ <sp> directory-name ]") \
    X(LIST, LEX_OPTIONAL, true, "[ <sp> path-name ]") \
    X(NLST, LEX_OPTIONAL, true, "[ <sp> path-name ]") \
    X(SITE, LEX_SITE_WORD, true, "site-cmd [ <sp> arguments ]") \
    X(SYST, LEX_ARGS, true, "(get type of operating system)") \
    X(STAT, LEX_OPTIONAL, true, "[ <sp> path-name ]") \
    X(HELP, LEX_OPTIONAL, true, "[ <sp> <string> ]") \
    X(NOOP, LEX_ARGS, true, "") \
    X(MKD, LEX_STRING, true, "<sp> path-name") \
    X(XMKD, LEX_STRING, true, "<sp> path-name") \
    X(RMD, LEX_STRING, true, "<sp> path-name") \
    X(XRMD, LEX_STRING, true, "<sp> path-name") \
    X(PWD, LEX_ARGS, true, "(return current directory)") \
    X(XPWD, LEX_ARGS, true, "(return current directory)") \
    X(CDUP, LEX_ARGS, true, "(change to parent directory)") \
    X(XCDUP, LEX_ARGS, true, "(change to parent directory)") \
    X(STOU, LEX_STRING, true, "<sp> file-name") \
    X(SIZE, LEX_OPTIONAL, true, "<sp> path-name") \
    X(MDTM, LEX_OPTIONAL, true, "<sp> path-name") \
    X(AUTH, LEX_STRING, true, "<sp> auth-type") \
    X(PBSZ, LEX_ARGS, true, "<sp> pbsz-size") \
    X(PROT, LEX_STRING, true, "<sp> prot-level") \
    X(CPSV, LEX_ARGS, true, "(set server in TLS passive mode)") \
    X(SSCN, LEX_OPTIONAL, true, "(set server in TLS passive mode)") \
    X(MLSD, LEX_OPTIONAL, true, "[ <sp> path-name ]") \
    X(MLST, LEX_OPTIONAL, true, "[ <sp> path-name ]") \
    X(OPTS, LEX_STRING, true, "<sp> command [ <sp> options ]")

// Rows here have three fields, without the implemented mark, so a macro written for KV_COMMANDS
// does not fit this list. A new row also needs an entry in site_actions in site.cpp, where a
// compile-time check compares the number of rows with SITE_COUNT. The state decides what the
// action receives: CHMOD uses LEX_NUMBER because its mode arrives as a number apart from the path.
// LEX_OPTIONAL suits the sub-commands that do something useful without an argument, such as ONEL,
// which then lists.
#define KV_SITE_COMMANDS(X) \
    X(CHMOD, LEX_NUMBER, "<sp> mode <sp> file-name") \
    X(TIME, LEX_ARGS, "[ <sp> ]: Show current local time") \
    X(NEW, LEX_OPTIONAL, "[ <sp> num ]: View recent uploads") \
    X(NUKES, LEX_OPTIONAL, "[ <sp> num ]: Show nukes from today/yesterday") \
    X(UNNUKES, LEX_OPTIONAL, "[ <sp> num ]: Show UnNukes from today/yesterday") \
    X(WHO, LEX_ARGS, "[ <sp> ]: Show who's online") \
    X(SWHO, LEX_ARGS, "[ <sp> ]: Show who's online (PID+TIME+IDLE+ACTION)") \
    X(STAT, LEX_ARGS, "[ <sp> ]: Show site statistics") \
    X(STATS, LEX_OPTIONAL, "[ <sp> user ]: User xfer statistics") \
    X(TRAFFIC, LEX_ARGS, ": View site traffic") \
    X(NUKETOP, LEX_OPTIONAL, "[num] [section] [=group]: Display NukeTop") \
    X(SYSLOG, LEX_OPTIONAL, "[number] [string]: View user changes log [for last <number> of days] [only entries matching this string]") \
    X(ERRLOG, LEX_OPTIONAL, "[number] [string]: View the error log [for last <number> of days] [only entries matching this string]") \
    X(REQLOG, LEX_OPTIONAL, "[number] [string]: View request log [for last <number> of days] [only entries matching this string]") \
    X(LOGINS, LEX_OPTIONAL, "[number] [string]: View login log [for last <number> of days] [only entries matching this string]") \
    X(WKUP, LEX_OPTIONAL, "[num] [section] [=group]: Week Top Uploaders") \
    X(WKDN, LEX_OPTIONAL, "[num] [section] [=group]: Week Top Downloaders") \
    X(ALUP, LEX_OPTIONAL, "[num] [section] [=group]: Top Uploaders") \
    X(ALDN, LEX_OPTIONAL, "[num] [section] [=group]: Top Downloaders") \
    X(WELCOME, LEX_ARGS, "[ <sp> ]: Read the welcome message") \
    X(VERS, LEX_ARGS, "[ <sp> ]: Version information") \
    X(HELP, LEX_OPTIONAL, "[ <sp> <string> ]") \
    X(TAGLINE, LEX_OPTIONAL, "[ <sp> tagline ]: View/set tagline") \
    X(MSG, LEX_OPTIONAL, "[ <sp> username <sp> message ]: View/send message(s)") \
    X(KILL, LEX_OPTIONAL, "[ <sp> pidtokill ]: Kill a PID.") \
    X(KICK, LEX_OPTIONAL, "[ <sp> usertokill ]: Kick user.") \
    X(EMULATE, LEX_OPTIONAL, "[ <sp> username ]: Become user.") \
    X(RENUSER, LEX_OPTIONAL, "[ <sp> old_username <sp> new_username ]: Rename user.") \
    X(ADDUSER, LEX_OPTIONAL, "[ <sp> username <sp> password ]: Add user.") \
    X(GADDUSER, LEX_OPTIONAL, "[ <sp> group <sp> username <sp> password ]: Add user.") \
    X(DELUSER, LEX_OPTIONAL, "[ <sp> username ]: Delete user.") \
    X(READD, LEX_OPTIONAL, "[ <sp> username ]: Re-add a deleted user.") \
    X(GRPADD, LEX_OPTIONAL, "[ <sp> group name <sp> group info ]: Add group.") \
    X(GRPDEL, LEX_OPTIONAL, "[ <sp> group name ]: Delete group.") \
    X(CHGRP, LEX_OPTIONAL, "[ <sp> username <sp> group [<sp> group]]: Change a users group(s).") \
    X(GIVE, LEX_OPTIONAL, "[ <sp> username <sp> kilobytes <sp> message (optional)]:") \
    X(TAKE, LEX_OPTIONAL, "[ <sp> username <sp> kilobytes <sp> message (optional)]:") \
    X(NUKE, LEX_OPTIONAL, "[ <sp> directory <sp> ratio <sp> message ]: Nuke directory & credits.") \
    X(UNNUKE, LEX_OPTIONAL, "[ <sp> directory <sp> message ]: UnNuke directory & credits.") \
    X(SEARCH, LEX_OPTIONAL, "<sp> searchstr1 [searchstr2 ...] : Find a directory on the site.") \
    X(ADDIP, LEX_OPTIONAL, "[ <sp> username <sp> ip [...<sp> ip10] ]: Add new IP to user.") \
    X(DELIP, LEX_OPTIONAL, "[ <sp> username <sp> ip [...<sp> ip10] ]: Remove IP from user.") \
    X(CHANGE, LEX_OPTIONAL, "[ <sp> username <sp> field <sp> value ]: Change user information.") \
    X(FLAGS, LEX_OPTIONAL, "[ <sp> username ]: Display FLAGS for user.") \
    X(DUPE, LEX_OPTIONAL, "[-max <num>] searchstr1 [searchstr2 ...] : Search dupe database.") \
    X(UNDUPE, LEX_OPTIONAL, "[ <sp> file ]: Delete a file from the dupe library.") \
    X(PREDUPE, LEX_OPTIONAL, "[ <sp> file ]: Add a file to the dupe database.") \
    X(FDUPE, LEX_OPTIONAL, "[ <sp> searchstr ]: Search the filedupe database.") \
    X(USER, LEX_OPTIONAL, "[ <sp> username ]: View all users or a specific user.") \
    X(USERS, LEX_OPTIONAL, "[ <sp> option ]: Options: leech, siteop, gadmin, deleted, anonymous, glock, exempt, useredit, nuke, unnuke, undupe, kick, kill, take, give, users, idler, X (a flag), =groupname, usern*") \
    X(GROUP, LEX_OPTIONAL, "[ <sp> groupname ]: Change group(s).") \
    X(GROUPS, LEX_OPTIONAL, "[ <sp> ]: Display available groups.") \
    X(GRPNFO, LEX_OPTIONAL, "[ <sp> groupname <sp> group nfo]: Change group nfo.") \
    X(GRPREN, LEX_OPTIONAL, "[ <sp> oldname <sp> newname ]: Change group names.") \
    X(COLOR, LEX_OPTIONAL, "[ <sp> color [on/off/show]]: Toggle use of VT-100 color codes.") \
    X(GINFO, LEX_OPTIONAL, "[ <sp> groupname ]: Show detailed group info.") \
    X(ONEL, LEX_OPTIONAL, "[ <sp> message ]: View/Add Oneliner.") \
    X(REQFILLED, LEX_OPTIONAL, "[ <sp> request #]: Mark a request as filled.") \
    X(SEEN, LEX_OPTIONAL, "[ <sp> user ]: Show last time a user logged on.") \
    X(LASTON, LEX_OPTIONAL, "[num] [-user] [=group] [type]: Display a BBS style LASTONLINE listing.") \
    X(REQUEST, LEX_OPTIONAL, "[ <sp> request ]: View/Add requests.") \
    X(GPAL, LEX_OPTIONAL, "[num] [section]: Show alltime top groups.") \
    X(GPWK, LEX_OPTIONAL, "[num] [section]: Show week top groups.") \
    X(GPWD, LEX_OPTIONAL, "[num] [section]: Show group weektop downloaders.") \
    X(GPAD, LEX_OPTIONAL, "[num] [section]: Show group alltime top downloaders.") \
    X(PURGE, LEX_OPTIONAL, "[ <sp> user ]: Purge deleted users from system.") \
    X(WIPE, LEX_OPTIONAL, "[ <sp> file ]: Wipe a file or directory.") \
    X(CHPASS, LEX_OPTIONAL, "[ <sp> user <sp> password ]: Change a User's Password.") \
    X(PASSWD, LEX_OPTIONAL, "[ <sp> password ]: Change password.") \
    X(MONTHUP, LEX_OPTIONAL, "[num] [section] [=group]: Month's Top Uploaders.") \
    X(MONTHDN, LEX_OPTIONAL, "[num] [section] [=group]: Month's Top Downloaders.") \
    X(GPMONTHUP, LEX_OPTIONAL, "[num] [section]: Month's Top Uploader Groups.") \
    X(GPMONTHDN, LEX_OPTIONAL, "[num] [section]: Month's Top Downloader Groups.") \
    X(DAYUP, LEX_OPTIONAL, "[num] [section] [=group]: Day's Top Uploaders.") \
    X(DAYDN, LEX_OPTIONAL, "[num] [section] [=group]: Day's Top Downloaders.") \
    X(IDLE, LEX_ARGS, "[ <sp> maximum-idle-time ]") \
    X(SHOW, LEX_OPTIONAL, "[ <sp> user ]: Show RAW UserFile.") \
    X(ALIAS, LEX_OPTIONAL, "[ <sp> alias ] ") \
    X(CDPATH, LEX_OPTIONAL, "[ <sp> ] ") \
    X(XDUPE, LEX_OPTIONAL, "[0/1]: Toggle extended dupe information") \
    X(GRPCHANGE, LEX_OPTIONAL, "[ <sp> groupname <sp> field <sp> value ]: Change group information.") \
    X(GRP, LEX_OPTIONAL, "[ <sp> groupname ]: View a specific group.") \
    X(CHGADMIN, LEX_OPTIONAL, "[ <sp> username <sp> group ]: Change a users gadmin access.")

// Ids count from 0 in row order, so USER is 0, PASS is 1, and an id is also the index of its entry
// in kv_cmdtab. Inserting a row shifts the ids after it, so they should not be stored outside the
// running program. CMD_COUNT comes last and equals the number of commands.
enum kv_cmd_id {
// Takes all four fields because the list passes them, but uses only the name; it is undefined
// again right after use so that the next list can define its own form.
#define KV_ENUM(name, state, impl, help) CMD_##name,
    KV_COMMANDS(KV_ENUM)
#undef KV_ENUM
    CMD_COUNT
};

// Numbered like kv_cmd_id but on its own: CHMOD is 0 here just as USER is 0 there, so an id means
// something only together with its table. The SITE_ prefix is needed because names such as USER,
// STAT and HELP occur in both lists and plain enumerators share one scope.
enum kv_site_id {
#define KV_ENUM(name, state, help) SITE_##name,
    KV_SITE_COMMANDS(KV_ENUM)
#undef KV_ENUM
    SITE_COUNT
};

// One entry of either table. The fields are filled by position in tables.cpp, so changing their
// order here means changing both row macros there.
struct kv_cmd_entry {
    const char *name;   // nullptr ends the table
    // A kv_cmd_id in kv_cmdtab and a kv_site_id in kv_sitetab, hence the plain int. The end entry
    // has -1, which no command uses.
    int id;
    // How the rest of the line is read once the word is known. In the tables LEX_WORD occurs only
    // in the end entry.
    kv_lex_state state;
    // False for commands that are listed but have no implementation, such as ACCT or MAIL; being
    // found in the table does not mean a command can be run.
    bool implemented;
    // The argument summary, without the command's name. It may be empty, as for NOOP, but is null
    // only in the end entry.
    const char *help;
};

// Holds CMD_COUNT entries and the end entry after them.
extern const kv_cmd_entry kv_cmdtab[];
// Holds SITE_COUNT entries and the end entry. site_help passes it to show_help for the built-in
// help.
extern const kv_cmd_entry kv_sitetab[];

// Exact (case-sensitive) lookup of an upper-cased word; nullptr if absent.
const kv_cmd_entry *lookup_command(const kv_cmd_entry *table, const char *word);
// Counts the entries before the end entry, so kv_sitetab gives SITE_COUNT. It walks the table each
// time, since the declarations above carry no array size that sizeof could use. The table must
// have its end entry, or the walk runs past the array.
size_t table_size(const kv_cmd_entry *table);
