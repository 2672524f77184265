// Machine-readable listings (MLST and MLSD facts): which facts the client
// asked for, the fact text of one entry and the visible entries of a
// directory, under the same visibility rules as LIST (privpath,
// hidden_files, the home floor).
#pragma once
#include <map>
#include <string>
#include <vector>

enum kv_mlst_fact {
    MLST_TYPE, MLST_SIZE, MLST_MODIFY, MLST_PERM, MLST_UNIQUE, MLST_UNIX_MODE, MLST_UNIX_OWNER, MLST_UNIX_GROUP,
    MLST_FACT_COUNT
};

struct kv_mlst_state {
    unsigned enabled = (1u << MLST_FACT_COUNT) - 1; // facts sent (OPTS MLST), all at first
};
extern kv_mlst_state g_mlst;

// The FEAT line: "MLST type*;size*;...;" with a "*" after each fact sent.
std::string mlst_feature_line();
// OPTS MLST list: the known facts of the list (case-insensitive) become the
// ones sent, unknown ones are ignored. Returns the facts now sent
// ("type;size;", empty when none), for the 200 reply.
std::string mlst_set_facts(const std::string &list);

// Owner and group names of one listing, read once each.
struct kv_mlst_names {
    std::map<unsigned, std::string> users, groups;
    const std::string &user(unsigned uid);
    const std::string &group(unsigned gid);
};

// The facts of path (a resolved path inside the root), each "name=value;",
// in the order of kv_mlst_fact, for the facts enabled. A link is described
// by what it leads to when that lies inside the home and exists; otherwise
// its type is "OS.unix=slink" and its own times and mode are shown.
// 0, or -1 with errno when the path cannot be looked at.
int mlst_facts(const std::string &path, kv_mlst_names &names, std::string &out);

// Where an MLST or MLSD path leads: resolved inside the home and visible
// (the home itself always is). follow: a last name that is a link is
// followed (MLSD lists what a link leads to). 0, or -1 with errno (ENOENT
// for a path outside the home or hidden by a rule).
int mlst_resolve(const char *client, bool follow, std::string &resolved);

// The visible names of directory dir (resolved), sorted, without "." and
// "..". Dot files are shown: they are not hidden by any rule. 0, or -1 with
// errno when dir cannot be read.
int mlsd_entries(const std::string &dir, std::vector<std::string> &names);
