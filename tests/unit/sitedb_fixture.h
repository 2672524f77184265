// A throw-away site for the site-database tests: the account fixture's data
// directory and replies, plus the online semaphore and dirlog cache under a
// private ipc key (removed afterwards), and a few strings-file records.
#pragma once
#include <sys/sem.h>
#include <sys/shm.h>
#include "accounts_fixture.h"
#include "online/online.h"
#include "sitedb/dirlog.h"
#include "fsview/path.h"
#include "sitedb/dupe.h"
#include "text/strings.h"

namespace sitedb_test {

using acct_test::entry;
using acct_test::slurp;
using acct_test::spit;

// Both lookups pass no IPC_CREAT, so a key that is not in use gives -1 and is skipped instead of
// being created. That lets SetUp call this before anything exists and TearDown call it after a
// failed open.
inline void remove_key(key_t key)
{
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    id = semget(key, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
}

class SiteDb : public acct_test::AccountSite {
protected:
    key_t key = 0;

    void SetUp() override
    {
        AccountSite::SetUp();
        static int serial = 0;
        // The low 16 bits of the pid sit above a low byte that steps by two for each test, which
        // leaves key + 1 free for the dirlog cache. Pid 4242 (0x1092) gives 0x5D109200, then
        // 0x5D109202; the byte wraps after 128 tests in one process.
        key = static_cast<key_t>(0x5D000000 | ((getpid() & 0xFFFF) << 8) | ((serial++ * 2) & 0xFF));
        // System V objects outlive their process, so a run that died before TearDown may have left
        // some under the same keys.
        remove_key(key);
        remove_key(key + 1);
        online_open_params p;
        p.key = key;
        p.dirlog_key = key + 1;
        p.slots = 2;
        online_slot prepared;
        online_prepare_slot(prepared, "ident@client.example", 4242);
        online_open_info info;
        // A failure here returns from SetUp: googletest skips the test body but still runs
        // TearDown.
        ASSERT_EQ(online_open(p, prepared, info), ONLINE_OPEN_OK);
        g_accounts.session_uid = 1001;
        g_accounts.session_gid = 300;
        g_accounts.session_name = "alice";
        g_accounts.session_user.name = "alice";
        g_accounts.session_user.groups[0] = "staff";
        g_dupe = kv_dupe_state{};
        set_strings({{7, "Command successful."},
                     {20, "%s already exists."},
                     {21, "Uploaded by %s %s ago."},
                     {55, "%s: refused by the check."},
                     {56, "%s: not wanted."},
                     {243, "%s was not added."},
                     {245, "Removed %s"},
                     {246, "%d removed."},
                     {247, "X-DUPE mode is %d."},
                     {248, "X-DUPE is off."},
                     {249, "X-DUPE mode set to %d."},
                     {250, "X-DUPE turned off."},
                     {259, "Searching for: %s"},
                     {260, "%s %s"},
                     {261, "%d found."},
                     {359, "Option %s needs a value."},
                     {360, "Option %s needs a date."},
                     {361, "-max needs a number."},
                     {362, "-max must be at least 1."},
                     {363, "Nothing to search for."},
                     {364, "Cannot open the dupe log."},
                     {365, "%d shown, %d matched, %d searched."}});
    }

    void TearDown() override
    {
        // Closing comes before the removal, because a shared memory segment marked for removal
        // lives on until its last user detaches.
        online_close();
        remove_key(key);
        remove_key(key + 1);
        g_strings.records.clear();
        g_config.templates.clear();
        g_dupe = kv_dupe_state{};
        AccountSite::TearDown();
    }

    static void set_strings(std::initializer_list<std::pair<int, const char *>> recs)
    {
        // The whole table is replaced, so a test that calls this itself loses the records SetUp
        // put there. Each text becomes a record of exactly one line.
        g_strings.records.clear();
        for (const auto &[n, text] : recs) g_strings.records.push_back(kv_string_record{n, {text}});
    }

    dirlog_cache *cache() { return static_cast<dirlog_cache *>(g_online.dirlog_cache.get()); }
    std::string dirlog_file() { return data + "/logs/dirlog"; }
};

} // namespace sitedb_test
