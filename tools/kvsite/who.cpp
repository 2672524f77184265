// kvsite who: lists the sessions in a site's online table, read-only, for
// operators (a table) and scripts (tab-separated lines or JSON).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include "json.h"
#include "kvsite.h"
#include "online/online.h"
#include "sys/ipc.h"

namespace {

// A private copy of one slot, already converted for printing, so the three output forms never
// touch the shared table. direction has no default: row_of must set it before the row is used.
struct who_row {
    std::string user, status, host, dir;
    long group_id = 0, login_time = 0;
    int tls = 0;
    long pid = 0;
    long idle = 0;            // seconds since the last activity
    const char *direction;    // "DL", "UL" or "-"
    unsigned long long bytes = 0;
    double speed = 0;         // KiB/s of the running transfer
    bool alive = true;
};

// Folds only the text, so prefix has to be given in upper case: "retr file" matches "RETR", but a
// prefix "retr" would match nothing. Only ASCII letters are folded, whatever the locale.
bool starts_nocase(std::string_view text, const char *prefix)
{
    size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

who_row row_of(const online_slot &s, const struct timeval &now)
{
    who_row r;
    // The text fields are masked before they reach any output; the tab-separated form depends on
    // it, since a tab or line break inside a name would shift its columns.
    r.user = mask_control_text(slot_text(s.username));
    r.status = mask_control_text(slot_text(s.status));
    r.pid = s.procid;
    r.host = mask_control_text(slot_text(s.host));
    r.dir = mask_control_text(slot_text(s.currentdir));
    r.group_id = s.groupid;
    r.login_time = s.login_time;
    r.tls = s.tls_state;
    r.idle = static_cast<long>(now.tv_sec - s.tstart.sec);
    // The start time can lie ahead of now when the clock was set back or the slot changed after
    // now was read; such a session shows 0 and not a negative time.
    if (r.idle < 0) r.idle = 0;
    std::string_view st = slot_text(s.status);
    r.direction = "-";
    // Until the first byte has moved, a session counts as having no transfer, even when its status
    // already names a transfer command.
    if (s.bytes_xfer != 0) {
        if (starts_nocase(st, "STOR") || starts_nocase(st, "APPE")) r.direction = "UL";
        else if (starts_nocase(st, "RETR")) r.direction = "DL";
    }
    r.bytes = s.bytes_xfer;
    // Below 500 bytes the speed stays 0, as a rate from so little data would say nothing.
    if (r.direction[0] != '-' && s.bytes_xfer >= 500) {
        // The microsecond difference may be negative and then corrects the seconds: 5 s with
        // -500000 us is 4.5 s. At 2304000 bytes, which are 2250 KiB, the speed is 500.0.
        double secs = static_cast<double>(now.tv_sec - s.tstart.sec) +
                      static_cast<double>(now.tv_usec - s.tstart.usec) / 1e6;
        // Avoids a division by zero for a transfer that started this very moment, and a negative
        // speed after a clock change.
        if (secs > 0) r.speed = static_cast<double>(s.bytes_xfer) / 1024.0 / secs;
    }
    r.alive = kv::process_alive(s.procid);
    return r;
}

// Finds the key, copies the used slots into rows, then prints them in one of three forms. Exit
// status 2 stands for bad arguments, 1 for a configuration or table that can't be read; an empty
// table is a success.
int run_who(int argc, char **argv)
{
    bool tsv = false, json = false;
    const char *key_text = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-t") == 0 || std::strcmp(argv[i], "--tsv") == 0) tsv = true;
        else if (std::strcmp(argv[i], "--json") == 0) json = true;
        else if ((std::strcmp(argv[i], "-k") == 0 || std::strcmp(argv[i], "--key") == 0) && i + 1 < argc)
            key_text = argv[++i];
        else return kvsite_usage("who");
    }

    key_t key;
    // With a key on the command line the configuration is not opened at all, so a table can be
    // read even where no configuration is at hand.
    if (key_text) {
        char *end = nullptr;
        // strtoul reports overflow through errno only and does not clear it on success, so an old
        // value would look like a failure.
        errno = 0;
        unsigned long v = std::strtoul(key_text, &end, 16);
        // Rejects empty text, trailing characters ("12g" stops at the g), 0 and values beyond 32
        // bits. Base 16 accepts the number with or without 0x.
        if (errno || end == key_text || *end || v == 0 || v > 0xffffffffUL) {
            kvsite_error("'%s' is not a hexadecimal key", key_text);
            return 2;
        }
        key = static_cast<key_t>(v);
    } else {
        kvsite_site site;
        if (!kvsite_open_site(kvsite_config_path(), site)) return 1;
        bool bad = false;
        // Needs the configuration that kvsite_open_site has just read. An unusable setting is only
        // reported; the command goes on with the default key.
        key = online_setting_key("ipc_key", ONLINE_DEFAULT_KEY, &bad);
        if (bad) kvsite_error("ipc_key of %s is not usable, reading the default table", site.config_path.c_str());
    }

    std::vector<who_row> rows;
    int id = kv::ipc_shm_get(key, 0, 0);
    // ENOENT means that no table exists for this key: rows stays empty and the output reports no
    // sessions. Other errors, such as a lack of permission, end the command.
    if (id < 0 && errno != ENOENT) {
        // The cast to unsigned comes first because key_t is signed: a key from 0x80000000 up would
        // otherwise be printed with leading f digits where long has 64 bits.
        kvsite_error("online table 0x%lX: %s", static_cast<unsigned long>(static_cast<unsigned>(key)),
                     std::strerror(errno));
        return 1;
    }
    if (id >= 0) {
        long size = kv::ipc_shm_size(id);
        kv::unique_shm table = kv::ipc_shm_attach(id, true);
        if (!table || size < 0) {
            kvsite_error("cannot read the online table 0x%lX: %s",
                         static_cast<unsigned long>(static_cast<unsigned>(key)), std::strerror(errno));
            return 1;
        }
        // Read once for the whole table, so that idle times and speeds of all rows refer to the
        // same moment.
        struct timeval now;
        gettimeofday(&now, nullptr);
        // The number of slots follows from the size of the segment, not from a constant; a
        // remainder smaller than a slot is ignored.
        size_t count = static_cast<size_t>(size) / ONLINE_SLOT_SIZE;
        for (size_t i = 0; i < count; ++i) {
            // One copy per slot: the owner keeps writing while we read.
            online_slot s;
            std::memcpy(&s, static_cast<const char *>(table.get()) + i * ONLINE_SLOT_SIZE, sizeof s);
            // A process id of 0 marks a free slot. The test uses the copy, so the row is built
            // from the same id that was tested.
            if (s.procid != 0) rows.push_back(row_of(s, now));
        }
    }

    // Tested before tsv, so --json wins when both options are given.
    if (json) {
        // One object: the key read and the sessions, in slot order.
        std::printf("{\"ipc_key\": \"0x%08lx\", \"count\": %zu, \"sessions\": [",
                    static_cast<unsigned long>(static_cast<unsigned>(key)), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const who_row &r = rows[i];
            std::printf("%s\n  {\"user\": %s, \"pid\": %ld, \"alive\": %s, \"status\": %s, \"host\": %s, "
                        "\"dir\": %s, \"group_id\": %ld, \"login_time\": %ld, \"tls\": %d, \"idle\": %ld, "
                        "\"direction\": %s, \"bytes\": %llu, \"speed_kib\": %.1f}",
                        i ? "," : "", kvsite_json_string(r.user).c_str(), r.pid, r.alive ? "true" : "false",
                        kvsite_json_string(r.status).c_str(), kvsite_json_string(r.host).c_str(),
                        kvsite_json_string(r.dir).c_str(), r.group_id, r.login_time, r.tls, r.idle,
                        r.direction[0] == '-' ? "null" : kvsite_json_string(r.direction).c_str(), r.bytes, r.speed);
        }
        std::printf("%s]}\n", rows.empty() ? "" : "\n");
        return 0;
    }
    if (tsv) {
        // user, pid, status, idle seconds, direction, bytes, KiB/s, alive
        for (const who_row &r : rows)
            std::printf("%s\t%ld\t%s\t%ld\t%s\t%llu\t%.1f\t%d\n", r.user.c_str(), r.pid, r.status.c_str(), r.idle,
                        r.direction, r.bytes, r.speed, r.alive ? 1 : 0);
        return 0;
    }
    std::printf("%-23s %8s %9s  %-14s %s\n", "USER", "PID", "IDLE", "TRANSFER", "STATUS");
    for (const who_row &r : rows) {
        char idle[20], xfer[32];
        // A start of 0 and an end of r.idle make the formatter show the idle seconds as a
        // duration. A session whose process no longer exists shows "gone" instead.
        if (r.alive) format_online_time_at(0, r.idle, idle);
        else std::snprintf(idle, sizeof idle, "gone");
        if (r.direction[0] == '-') std::snprintf(xfer, sizeof xfer, "-");
        else std::snprintf(xfer, sizeof xfer, "%s %.1fK/s", r.direction, r.speed);
        std::printf("%-23s %8ld %9s  %-14s %s\n", r.user.c_str(), r.pid, idle, xfer, r.status.c_str());
    }
    std::printf("%zu session%s online.\n", rows.size(), rows.size() == 1 ? "" : "s");
    return 0;
}

} // namespace

KVSITE_COMMAND(who, "who", "[-t|--tsv | --json] [-k|--key HEXKEY]",
               "list the sessions in the site's online table (read-only)", run_who);
