// Every strings-file record the server sends, with the kinds of the values
// it passes, in order: d an integer, f a real, s a text. Callers pass exactly
// these; the default catalogue (site/strings/english.txt) is checked against
// this table by the unit tests.
#include "text/string_table.h"

const kv_string_use kv_string_uses[] = {
    {1, ""}, // 530 USER while logged in
    {2, "s"}, // 530 unknown user: the name
    {3, "s"}, // 331 password wanted: the name
    {4, ""}, // 503 PASS out of order, 530 data command before login
    {5, "s"}, // 500 syntax error while logged in: the command line
    {6, ""}, // 530 wrong password
    {7, ""}, // end of a command that succeeded
    {8, ""}, // 530 command before login
    {9, "s"}, // command name (NOOP, ABOR, PORT, DELE, RMD, CWD, CHMOD)
    {10, "sss"}, // 150 opening data connection: ASCII/BINARY, name, size text
    {11, "s"}, // 230 logged in: the name
    {12, ""}, // 226 continuation: messages are waiting
    {13, "s"}, // 257 MKD: the new directory
    {14, "s"}, // 257 PWD: directory below home (supplies quotes and leading /)
    {15, "dddddd"}, // 227 PASV: four address bytes, port high, port low
    {16, "s"}, // 200 TYPE: "A" or "I"
    {17, ""}, // 250 continuation: unread messages
    {20, "s"}, // 553 continuation: dupe or existing file: the file name
    {21, "ss"}, // 553 uploader and age of the existing file
    {22, ""}, // 200 refusal of a permission list
    {23, "s"}, // 250 continuation: directory matched by name: the name on disk
    {24, "s"}, // 250 continuation: directory found elsewhere: the directory
    {50, "s"}, // 553 name does not have the allowed form: the name
    {51, "s"}, // 553 name has a forbidden form: the name
    {52, "d"}, // user name too long: its length
    {53, "ss"}, // home directory shown: name, home directory
    {54, ""}, // password changed
    {55, "s"}, // 553 refused by the pre-upload check: the file name
    {56, "s"}, // 553 refused by the pre-upload check: the file name
    {57, ""}, // 550 DELE/RMD refused
    {58, "ss"}, // 250 credits taken from the owner: amount in KiB, owner
    {59, "s"}, // 550/226 userfile cannot be written: the user name
    {93, ""}, // password file cannot be locked
    {94, ""}, // password file cannot be opened
    {95, ""}, // name already in the password file
    {96, ""}, // password file cannot be updated
    {97, ""}, // min_homedir not set
    {98, ""}, // new home directory outside min_homedir
    {99, ""}, // account not in the password file
    {100, "d"}, // continuation: password cut: the limit
    {101, ""}, // password rules not met (the rules follow)
    {102, ""}, // WIPE refused by the delete rule
    {103, ""}, // mask covered by an existing one
    {104, ""}, // 550 ASCII download refused
    {149, ""}, // requests turned off
    {150, "s"}, // foreign address refused: "to" or "from"
    {151, ""}, // requests file cannot be read
    {152, "dss"}, // continuation: request: number, requester, text
    {153, "s"}, // temporary file cannot be made: its name
    {154, "s"}, // a file cannot be opened: file name or path
    {155, "s"}, // continuation: request filled: the requester
    {156, ""}, // request filled
    {157, ""}, // no such request
    {158, "s"}, // request cannot be written: the file
    {159, ""}, // request added
    {160, ""}, // 530 account deleted
    {161, "ss"}, // 530 home directory unusable: name, home directory
    {162, ""}, // 550 default tagline still set
    {163, "s"}, // 553 download refused: the path
    {164, "s"}, // 553 file may never be downloaded: the path
    {165, "s"}, // 550 not a regular file: the path
    {166, ""}, // 550 not enough credits
    {167, ""}, // 550 upload directory unusable
    {168, ""}, // 553 upload refused
    {169, ""}, // 553 site-wide upload limit
    {170, ""}, // 553 site-wide download limit
    {171, ""}, // 553 own upload limit
    {172, ""}, // 553 own download limit
    {173, ""}, // 221 goodbye
    {174, ""}, // 504 TYPE A with format T or C
    {175, ""}, // 504/553 EBCDIC type
    {176, "d"}, // 350 REST: the offset
    {177, ""}, // 200 TYPE L 8
    {178, ""}, // 504 TYPE L with another byte size
    {179, ""}, // 200 STRU F
    {180, ""}, // 504 STRU R or P
    {181, ""}, // 200 MODE S
    {182, ""}, // 502 MODE B or C
    {183, ""}, // 202 ALLO
    {184, ""}, // 503 RNTO without RNFR
    {185, "d"}, // 421 idle time-out: idle limit in seconds
    {186, "dd"}, // 421 session time limit: limit in minutes, seconds per minute
    {187, ""}, // 200 end of SITE HELP
    {191, ""}, // 200 SITE RENUSER without argument
    {193, ""}, // 200 end of the deleted-account list
    {194, "s"}, // 200 SITE VERS: version banner
    {195, "s"}, // 200 SITE TAGLINE without text: the tagline
    {197, ""}, // 200 welcome file missing
    {198, ""}, // 200 SITE PASSWD without argument
    {199, "d"}, // 200 password too long: the limit
    {201, ""}, // 200 SITE CHPASS without argument
    {202, ""}, // 200 user name missing
    {203, ""}, // 200 end of the user list
    {205, ""}, // 200 colour mode off
    {206, ""}, // 200 colour mode on
    {208, ""}, // 501 bad SITE CHMOD mode
    {210, "dd"}, // 200 SITE IDLE: idle limit, maximum
    {211, "d"}, // 501 SITE IDLE out of range: the maximum
    {212, "d"}, // 200 SITE IDLE set: the new limit
    {213, ""}, // 215 SYST
    {214, ""}, // 534 AUTH on a protected control connection
    {215, ""}, // 234 AUTH TLS
    {216, ""}, // 421 control channel TLS negotiation failed
    {217, ""}, // 234 AUTH SSL
    {218, "s"}, // 504 unknown AUTH mechanism: the mechanism
    {220, ""}, // 200 PBSZ 0
    {221, ""}, // 504 PBSZ other than 0
    {223, ""}, // 200 PROT C
    {224, ""}, // 200 PROT P
    {225, "s"}, // 504 unknown PROT level: the level
    {227, ""}, // 500 refused by a pre-command script
    {228, "s"}, // 214 help heading: prefix ("SITE " or empty)
    {229, ""}, // 214 after the command table
    {230, "s"}, // 214 end of help: contact address
    {231, "s"}, // 502 help of an unknown command: the command
    {232, "sss"}, // 214 help of a command: prefix, name, help text
    {233, "sdss"}, // 214 help of an unimplemented command: prefix, column width, name, help text
    {234, ""}, // 200 tagline refused
    {235, "s"}, // 200 tagline set: the tagline
    {236, ""}, // 214 heading of SITE CDPATH
    {237, "ss"}, // 214 SITE ALIAS name: name, path
    {238, "s"}, // 502 SITE ALIAS unknown: the name
    {239, ""}, // 214 heading of SITE ALIAS
    {240, ""}, // password change without name
    {241, ""}, // password change without password
    {242, ""}, // special password set without rule checks
    {243, "s"}, // 200 SITE PREDUPE wrote nothing: the argument
    {245, "s"}, // continuation: undupe removed: the name
    {246, "d"}, // continuation: undupe count
    {247, "d"}, // 200 X-DUPE mode: the mode
    {248, ""}, // 200 X-DUPE off
    {249, "d"}, // 200 X-DUPE set: the mode
    {250, ""}, // 200 X-DUPE turned off
    {251, ""}, // user name missing
    {252, "s"}, // SITE FLAGS outside the gadmin's groups: the groups
    {253, "d"}, // 550 too many wildcards: the number found
    {254, ""}, // 550 NLST found nothing
    {256, ""}, // 213 end of STAT of a path
    {257, ""}, // 550 directory log cannot be opened
    {258, ""}, // 550 no such directory log entry
    {259, "s"}, // continuation: SITE SEARCH text
    {260, "ss"}, // continuation: search hit: path, state
    {261, "d"}, // end of SITE SEARCH: matches
    {262, ""}, // nuke: contents cannot be deleted
    {263, ""}, // nuke: directory cannot be removed
    {264, ""}, // empty nuke report heading
    {265, ""}, // nuke report frame line
    {266, "sff"}, // empty nuke: owner, amount in MiB, amount times multiplier
    {267, "s"}, // no free nuked name: the name
    {268, ""}, // nuke report heading
    {269, "dds"}, // nuke totals: users, files, bytes with separators
    {270, "sff"}, // nukee: name, MiB uploaded, MiB of credits lost
    {271, ""}, // SITE NUKE/UNNUKE without directory
    {272, ""}, // nuke multiplier too large
    {273, ""}, // nuke without multiplier
    {274, ""}, // nuke without reason
    {275, "d"}, // reason too long: its length
    {278, "s"}, // nuke: no such directory: the name
    {279, "s"}, // nuke: directory cannot be opened: the name
    {280, ""}, // unnuke impossible for this style
    {281, "s"}, // unnuke: rename back failed: the name
    {282, ""}, // unnuke report heading
    {283, "dds"}, // unnuke totals: users, files, bytes with separators
    {284, "sff"}, // unnukee: name, MiB uploaded, MiB of credits returned
    {285, ""}, // 550 shared memory cannot be created
    {286, ""}, // 550 shared memory cannot be attached
    {287, "ds"}, // SITE KILL done: process id, user name
    {288, "d"}, // SITE KILL without such a process: the process id
    {289, ""}, // 200 SITE TIME frame line
    {290, "s"}, // 200 SITE TIME: current time
    {291, "s"}, // 200 SITE TIME: session start time
    {292, "sd"}, // 200 SITE TIME: time online as text, in seconds
    {293, "s"}, // 200 SITE TIME: time until the week statistics start again
    {294, ""}, // only a master may kick a siteop
    {295, "ds"}, // SITE KICK done: count, plural "s" or empty
    {297, "dds"}, // continuation: ghost killed: idle seconds, sessions found, plural
    {298, ""}, // continuation: no ghost found
    {299, "s"}, // directory cannot be read: its path
    {300, ""}, // continuation: PURGE * passes over an online account
    {301, "s"}, // account purged: the name
    {302, ""}, // PURGE password file error
    {303, "d"}, // end of PURGE *: number purged
    {304, ""}, // PURGE: no such userfile
    {305, ""}, // PURGE: account online
    {306, ""}, // PURGE: userfile cannot be loaded
    {307, ""}, // PURGE: account not deleted
    {308, "s"}, // not allowed to administer: the name
    {309, "s"}, // log line without a readable date: log file name
    {310, "s"}, // log file is empty: log file name
    {311, ""}, // no such account
    {312, ""}, // account already deleted
    {317, "s"}, // invalid group name: the name
    {318, ""}, // group file cannot be taken for writing
    {319, "s"}, // group exists: the name
    {320, ""}, // group line cannot be updated
    {321, ""}, // group file cannot be written
    {322, "s"}, // group added: the name
    {323, "s"}, // no such group: the name
    {324, "s"}, // group still in use: the name
    {325, ""}, // group line cannot be removed
    {326, "s"}, // group deleted: the name
    {329, "s"}, // description changed: the group
    {330, ""}, // gadmin changing another group
    {331, ""}, // empty description
    {332, ""}, // GRPREN without new name
    {333, ""}, // group name length
    {334, ""}, // continuation: an older mask was removed
    {335, "ss"}, // group renamed: old, new
    {339, "s"}, // unknown group: the name
    {340, "ss"}, // SITE GROUP, already in groups: primary group, requested group
    {341, "s"}, // SITE GROUP joined: the group
    {343, "s"}, // SITE GROUP left: the group
    {344, "s"}, // account does not exist: the name
    {345, ""}, // end of SITE CHGRP without groups
    {346, "ss"}, // continuation: added to a group: account, group
    {347, ""}, // no group entry left
    {348, "ss"}, // continuation: removed from a group: account, group
    {349, ""}, // SITE GROUPS heading
    {350, "dss"}, // SITE GROUPS line: members, name, description
    {351, "ss"}, // SITE GROUPS private group: name, description
    {352, "dd"}, // end of SITE GROUPS: groups, private groups
    {353, "d"}, // end of SITE GROUPS: groups
    {354, "s"}, // group display heading: the account
    {355, ""}, // group display heading without a name
    {356, ""}, // group display frame line
    {357, "s"}, // private groups heading: the account
    {358, "s"}, // text file cannot be shown: its name
    {359, "s"}, // SITE DUPE option without value: the option
    {360, "s"}, // SITE DUPE bad date: the option
    {361, ""}, // SITE DUPE -max not a number
    {362, ""}, // SITE DUPE -max below 1
    {363, ""}, // SITE DUPE without search words
    {364, ""}, // dupe log cannot be opened
    {365, "ddd"}, // search summary: shown, matched, read
    {366, "s"}, // RENUSER of an online account: the name
    {367, ""}, // RENUSER without new name
    {368, "s"}, // account exists: the name
    {370, "s"}, // userfile cannot be loaded: the user name
    {371, ""}, // account missing in the password file
    {372, "s"}, // account renamed: old name
    {373, ""}, // own userfile cannot be re-read
    {374, ""}, // group has no free slot
    {375, ""}, // total_users reached
    {376, ""}, // banned name
    {377, ""}, // name with / or :
    {378, ""}, // ADDUSER without password
    {379, ""}, // ADDUSER refused by the password rules
    {380, "s"}, // template cannot be loaded: its name
    {381, ""}, // password entry cannot be made
    {382, ""}, // continuation: masks follow
    {383, "ss"}, // group add done: name, group
    {384, "s"}, // add done: name
    {385, ""}, // only a master may delete a siteop
    {386, "s"}, // gadmin without relation: the actor's groups
    {387, ""}, // deleted oneself
    {389, ""}, // READD of oneself
    {390, "s"}, // READD of an account not deleted: the name
    {392, ""}, // no leech slot left
    {393, "s"}, // READD done: the name
    {394, ""}, // mask without @
    {395, ""}, // mask with nothing after @
    {396, ""}, // mask ident part too open
    {397, ""}, // mask with a host name
    {398, ""}, // mask with too few address parts
    {399, ""}, // ADDIP without mask
    {401, "ss"}, // continuation: mask added: mask, name
    {402, ""}, // DELIP without mask
    {403, "s"}, // DELIP: no such mask: the mask
    {404, "d"}, // DELIP: no mask with that number: the number
    {405, "ss"}, // continuation: mask removed: mask, name
    {406, ""}, // end of DELIP or a group list change
    {411, "s"}, // continuation: group not changed: the group
    {412, "s"}, // continuation: group changed: the group
    {413, ""}, // continuation: heading of the field or setting list
    {414, "ss"}, // continuation: field or setting: name, help text
    {415, ""}, // templates cannot be changed
    {416, "ss"}, // setting help: name, help text
    {417, ""}, // continuation: unknown setting
    {418, ""}, // flags of a siteop
    {419, ""}, // flag 6 in CHANGE
    {420, ""}, // flags without + or -
    {421, ""}, // flags change nothing
    {422, "s"}, // warning: flags 1 and 2: the name
    {423, ""}, // unknown section
    {424, ""}, // section ratio missing
    {425, ""}, // section ratio invalid
    {426, ""}, // ratio invalid
    {427, ""}, // leech slots disabled
    {429, ""}, // no leech slot left
    {430, ""}, // invalid number
    {431, "ssd"}, // max speed set: "download"/"upload", name, KiB/s
    {432, "ssd"}, // max simultaneous transfers: "download"/"upload", name, value
    {433, "ss"}, // home directory set: name, directory
    {434, ""}, // hours out of range
    {436, "s"}, // SITE USER list heading: short site name
    {437, ""}, // SITE USER list frame line
    {438, "s"}, // SITE USER list line of names
    {439, ""}, // end of SITE USER list
    {440, ""}, // user page missing
    {442, ""}, // GIVE/TAKE without amount
    {443, ""}, // GIVE/TAKE bad amount
    {444, ""}, // GIVE/TAKE amount too large
    {445, ""}, // GIVE without the credits
    {446, ""}, // GIVE would overflow
    {447, "ds"}, // GIVE done: KiB, target
    {448, "ds"}, // TAKE done: KiB, target
    {451, ""}, // message without text
    {455, "s"}, // message file cannot be opened: error text
    {456, "s"}, // message sent, new file: recipient
    {457, "s"}, // message appended: recipient
    {458, "s"}, // message sent: recipient
    {459, ""}, // no message file
    {460, ""}, // message file empty
    {461, ""}, // messages cannot be marked read
    {462, ""}, // messages marked read
    {464, ""}, // SITE MSG save without read messages
    {465, ""}, // messages saved
    {466, "ss"}, // SITE SEEN: name, time of last login
    {467, ""}, // custom SITE command failed
    {468, ""}, // WIPE of the root
    {469, ""}, // WIPE without or of a missing path
    {470, ""}, // WIPE without parent
    {471, ""}, // WIPE parent unreadable
    {472, "s"}, // WIPE failure: the name
    {473, "s"}, // WIPE of a file: the name
    {474, ""}, // WIPE of an unreadable directory
    {475, ""}, // WIPE of a directory done
    {476, "sd"}, // WIPE: directory not removed: name, error number
    {477, ""}, // continuation: subdirectory wiped
    {478, ""}, // WIPE without -r over a subdirectory
    {479, ""}, // gadmin may not change this account
    {480, "s"}, // 550 check script cannot run: script file name
    {481, ""}, // end of SITE CHGADMIN without group
    {482, ""}, // account not in the group
    {483, "ss"}, // continuation: gadmin taken: account, group
    {484, "ss"}, // continuation: gadmin given: account, group
    {485, "s"}, // GADDUSER into another group: the group
    {486, ""}, // groupfile cannot be loaded
    {488, ""}, // account protected from gadmins
    {489, ""}, // no allotment slot left
    {490, ""}, // allotments disabled
    {491, ""}, // allotment outside section 0
    {492, ""}, // no allotment slot left
    {493, "d"}, // allotment too large: the limit in KiB
    {494, ""}, // groupfile cannot be locked
    {500, "s"}, // 530 user may not log in over TLS: the name
    {501, "s"}, // 530 user must log in over TLS: the name
    {502, ""}, // 530 address-style password expected
    {503, ""}, // 550 group id cannot be taken
    {506, "ss"}, // 530 no mask allows the connection: ident, address
    {507, ""}, // 550 user id cannot be taken
    {508, "d"}, // 530 too many logins from this address: the limit
    {509, "d"}, // 530 too many logins of this account: the limit
    {510, "d"}, // 530 group login limit: the limit
    {511, "dd"}, // 530 outside the time frame: start hour, end hour
    {512, "s"}, // 553/550 path not allowed: the path
    {513, ""}, // 553 resume refused
    {514, ""}, // 553 file cannot be resumed
    {515, ""}, // 553 existing file vanished
    {516, ""}, // 553 not enough free space
    {517, ""}, // 226 continuation: upload check could not run
    {518, "d"}, // 226 continuation: upload check asks to wait: seconds
    {519, ""}, // 425 no data connection arrived
    {520, "ss"}, // 125 data connection already open: name, size text
    {521, ""}, // 500 PORT with port 0
    {522, "sds"}, // 425 active data socket failed: local address, port, error text
    {523, "ds"}, // 550 unknown transfer type: type number, routine
    {524, "d"}, // 230 continuation: bare line feeds in ASCII upload: count
    {525, ""}, // 230 continuation after record 524
    {526, ""}, // 226 end of a transfer when the statistics line is not shown
    {550, "ssssssssss"}, // 211 STAT: site name, version, remote host, remote address, login state, type, structure, mode, data connection state, data address
    {551, ""}, // 211 end of STAT
    {552, "s"}, // 451 fatal error: the reason
    {553, ""}, // 221 after a fatal error
    {554, "dd"}, // 550 outside the time frame: start hour, end hour
    {555, "s"}, // 502 command not implemented: the name
    {556, "s"}, // 550 no such directory: the argument
    {557, ""}, // 550 MKD refused
    {558, ""}, // 550 MKD parent missing
    {559, ""}, // 550 MKD parent not allowed
    {560, ""}, // 550 MKD refused by the check script
    {561, ""}, // 550 MKD check script failed
    {562, "s"}, // 550 RNFR refused: the path
    {563, ""}, // 350 RNFR accepted
    {564, "s"}, // 550 RNTO target exists: the target
    {565, ""}, // 426 ABOR during a transfer
    {566, ""}, // 226 after ABOR
    {567, "dd"}, // 213 STAT during a transfer: bytes so far, total size
    {568, "d"}, // 213 STAT during a transfer of unknown size: bytes so far
    {570, ""}, // last-online list not available
    {573, ""}, // one-liners turned off
    {576, ""}, // one-liner added and cut
    {577, ""}, // one-liner added
    {578, ""}, // SITE USERS heading
    {579, ""}, // SITE USERS frame line before the totals
    {580, "ddf"}, // SITE USERS totals: MB up, MB down, credits MB
    {581, "d"}, // SITE USERS: number listed
    {582, ""}, // no idlers
    {583, ""}, // 522 data channel must be encrypted
    {584, ""}, // 501 SITE CHMOD outside the home directory
    {585, "s"}, // 350 REST with a text that is no number: the text
    {586, "d"}, // every-group change: count
    {587, ""}, // 530 bad group list
    {588, ""}, // 550 account expired
    {589, ""}, // leech change outside the gadmin's group
    {591, ""}, // TAKE would overflow
};

const size_t kv_string_uses_count = sizeof kv_string_uses / sizeof kv_string_uses[0];

const char *kv_string_kinds(int number)
{
    for (size_t i = 0; i < kv_string_uses_count; ++i)
        if (kv_string_uses[i].number == number) return kv_string_uses[i].kinds;
    return nullptr;
}
