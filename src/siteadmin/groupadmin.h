// Group administration from the session and from kvsite: creating,
// deleting, renaming and describing groups (group file line and groupfile
// together) and changing one groupfile setting of one group, of a list of
// groups or of every group. Each routine sends its own replies and returns 0
// on success, 1 on a refusal or failure.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

int groupadd(int code, const char *args);
int groupdel(int code, const char *args);
int group_rename(int code, const char *args);
int groupdesc(int code, const char *args);
// One group: "group setting value". With quiet set nothing is sent.
int group_change(int code, const char *args, bool quiet);
// "g1 g2 ... } setting value" (the text after "{ ").
int group_change_list(const char *text);
// "setting value" for every groupfile.
int group_change_all(const char *text);
// SITE GRPCHANGE: the form chosen by the first two characters.
int site_grpchange(int code, const char *args);

// ---- Rules shared with the tests ----

// 0 when name may be a new group's name, else the record of the refusal:
// 333 empty or longer than 15, 317 a character or form the names may not have.
int group_name_refusal(const std::string &name);
// The id of a new group from the ids in use: the highest one up to 60000
// plus 100, or when that passes 60000 the smallest unused multiple of 100;
// 0 when every multiple of 100 up to 60000 is taken.
int new_group_id(const std::vector<int> &used);
// A setting's number: decimal, "0x" hexadecimal or "0" octal, with a sign;
// the whole text, inside lo..hi.
bool group_setting_number(const std::string &text, int64_t lo, int64_t hi, int64_t &out);
