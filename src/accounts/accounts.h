// Account data of the session: user records, the group record, the entries of
// the password and group files, and the one process-wide state of this folder.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <sys/types.h>
#include <vector>
#include "sys/raii.h"

constexpr int KV_SECTIONS = 10;   // section blocks per user record
constexpr int KV_GROUPS = 10;     // group and private-group entries

// Counters of one statistics triple, in userfile order.
enum kv_stat_kind : int {
    STAT_ALLUP = 0, STAT_ALLDN, STAT_WKUP, STAT_WKDN,
    STAT_DAYUP, STAT_DAYDN, STAT_MONTHUP, STAT_MONTHDN, STAT_KINDS
};

struct kv_stat {
    uint32_t files = 0;
    uint64_t kib = 0;
    uint64_t seconds = 0;
};

struct kv_section {
    int64_t credits = 0;          // KiB
    int16_t ratio = -1;           // -1: use block 0's ratio and credits
    kv_stat stats[STAT_KINDS];
    int64_t last_nuked = 0;
    uint32_t times_nuked = 0;
    uint64_t nuked_mib = 0;
};

// One address mask of the account: kind 1 is a DNS line, 0 an IP line.
struct kv_mask {
    std::string mask;             // at most 99 characters
    int32_t kind = 0;
};

// In-memory form of one userfile. A default-constructed record holds the
// cleared values.
struct kv_user {
    std::string name;             // at most 23 characters
    int16_t allotment_section = 0;
    uint64_t weekly_allotment = 0;
    int32_t idle_time = -1;
    uint64_t max_dl_speed = 0;    // bytes per second
    uint64_t max_ul_speed = 0;
    int16_t timeframe_start = 0;
    int16_t timeframe_end = 0;
    std::string flags;            // at most 50 characters
    std::string tagline = "No TagLine Set";
    std::string startup_dir = "/";
    int64_t time_added = 0;
    int64_t expires = 0;
    std::string added_by;         // at most 23 characters
    int32_t max_logins = 1;
    int32_t max_logins_per_ip = 0;
    kv_section sections[KV_SECTIONS];
    int32_t login_count = 0;
    int64_t last_login = 0;
    int32_t time_limit = 0;       // minutes
    int64_t time_on_today = 0;    // seconds
    std::string groups[KV_GROUPS];          // at most 15 characters each
    int16_t gadmin[KV_GROUPS] = {};
    std::string private_groups[KV_GROUPS];
    std::vector<kv_mask> masks;   // file order
    std::string comment;          // at most 50 characters
    int32_t max_sim_downloads = -1;
    int32_t max_sim_uploads = -1;

    kv_user() { sections[0].ratio = 3; }
};

// In-memory form of one groupfile.
struct kv_group_record {
    std::string name;             // at most 23 characters
    std::string comment;          // at most 64 characters
    int16_t slots = -1;           // -1 unlimited
    int16_t leech_slots = 0;
    int16_t allotment_slots = 0;
    int64_t max_allotment = 0;    // KiB
    std::string description;      // at most 64 characters
    int16_t max_simult = 0;       // <= 0: no limit
};

// Entries of the site's own password and group files. Kept in their own
// namespace so they never meet the host's <pwd.h>/<grp.h> names.
namespace kvpw {

struct pw_entry {
    std::string pw_name;
    std::string pw_passwd;
    uint16_t pw_uid = 0;
    uint16_t pw_gid = 0;
    std::string pw_gecos;
    std::string pw_dir;
    std::string pw_shell;
};

struct gr_entry {
    std::string gr_name;
    std::string gr_passwd;        // the group's description
    int32_t gr_gid = 0;
    int32_t gr_members = 0;       // fourth field; a member count in memory
};

// One kept line of a list-module file.
template <typename E> struct file_node {
    std::string line;             // as read; empty with has_line false when added in memory
    bool has_line = false;
    bool changed = false;
    E entry;
};

// State of the password or the group file module.
template <typename E> struct file_module {
    std::list<file_node<E>> nodes;
    typename std::list<file_node<E>>::iterator cursor = nodes.end();
    bool rewound = true;          // the next step starts at the first node
    kv::unique_file stream;
    bool open = false;
    int mode = 0;                 // 0 read only, 2 read and write
    bool changed = false;
    bool locked = false;
    pid_t lock_pid = 0;
};

} // namespace kvpw

struct kv_accounts_state {
    std::string session_name;     // logged-in account, empty before login
    uint32_t session_uid = 0;     // the account's uid once logged in
    uint32_t session_gid = 0;     // the account's gid: owner group of what the session creates
    kv_user session_user;         // the logged-in account
    kv_user work;                 // target of every userfile load
    kv_group_record group;        // target of every groupfile load

    // HOMEDIR of the account templates, and the name of the account being
    // created that "$kvuser" in it stands for.
    std::string template_homedir;
    std::string new_account_name;

    std::string home_dir;         // session user's home (password file), for scripts
    std::string section_name = "DEFAULT"; // stat section of the current directory

    kvpw::file_module<kvpw::pw_entry> pwf;
    kvpw::file_module<kvpw::gr_entry> grf;
    kv::unique_file pw_seq;       // sequential readers
    kv::unique_file gr_seq;
};

extern kv_accounts_state g_accounts;
