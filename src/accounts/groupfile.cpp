// Groupfiles: parse and write the four-line format, lock and rewrite the file
// the same way as userfiles.
#include "accounts/groupfile.h"
#include "accounts/flags.h"
#include "accounts/store.h"
#include "sys/files.h"
#include "accounts/userfile.h"
#include "core/log.h"
#include "core/session.h"
#include <cinttypes>

// Maps a group name to its file under groups/ and moves the record between that text and
// g_accounts.group. A change runs in a fixed order: lock_load_groupfile takes the lock and fills
// the record, the caller edits it, and update_groupfile writes it and releases the lock. Since
// there is one load target, loading a second group replaces the first.
std::string groupfile_path(const std::string &name) { return g_core.data_path + "/groups/" + name; }

// Sets only what the text names: a missing line or word keeps the value already in g, and a
// repeated line overrides the earlier one. "SLOTS 5 2" sets slots to 5 and leech_slots to 2 and
// leaves both allotment fields alone.
void parse_groupfile(kv_group_record &g, std::string_view text)
{
    kv::for_each_line(text, [&](std::string_view line) {
        std::string_view kw, rest;
        if (!kvstore::split_line(line, kw, rest)) return;
        if (kw == "GROUP") {
            g.comment = squeeze_spaces(rest.substr(0, 64));
            return;
        }
        if (kw == "GROUPNFO") {
            g.description = squeeze_spaces(rest.substr(0, 64));
            return;
        }
        std::vector<std::string_view> w = kvstore::split_words(rest, 6);
        auto n = [](std::string_view v) { return parse_store_number(v); };
        if (kw == "SLOTS") {
            if (w.size() >= 1) g.slots = static_cast<int16_t>(n(w[0]));
            if (w.size() >= 2) g.leech_slots = static_cast<int16_t>(n(w[1]));
            if (w.size() >= 3) g.allotment_slots = static_cast<int16_t>(n(w[2]));
            // Read at full width: a 32-bit read would mangle allotments the
            // writer itself puts down.
            if (w.size() >= 4) g.max_allotment = static_cast<int64_t>(n(w[3]));
        } else if (kw == "SIMULT") {
            if (w.size() >= 1) g.max_simult = static_cast<int16_t>(n(w[0]));
        }
    });
}

std::string format_groupfile(const kv_group_record &g)
{
    std::string out;
    // An empty comment is written as the group's name, so the next load returns that name as the
    // comment.
    kvstore::appendf(out, "GROUP %s\n", g.comment.empty() ? g.name.c_str() : g.comment.c_str());
    kvstore::appendf(out, "SLOTS %d %d %d %" PRIu64 "\n", g.slots, g.leech_slots, g.allotment_slots,
                     static_cast<uint64_t>(g.max_allotment));
    kvstore::appendf(out, "GROUPNFO %s\n", g.description.c_str());
    kvstore::appendf(out, "SIMULT %d\n", g.max_simult);
    return out;
}

int load_groupfile(const std::string &name)
{
    kv_group_record &g = g_accounts.group;
    // Cleared before the read, so values of the group loaded before cannot show through; after a
    // failure the record holds defaults and the name.
    g = kv_group_record();
    g.name = name.substr(0, 23);
    std::string text;
    bool bad = false;
    int r = kvstore::read_whole(groupfile_path(g.name), text, bad);
    if (r < 0) {
        if (bad) log_error("Err: Groupfile for %s is bad.", name.c_str());
        else log_error("Err: Groupfile for %s could not be opened.", name.c_str());
        return 1;
    }
    if (r > 0) return 1;
    parse_groupfile(g, text);
    return 0;
}

int lock_groupfile(const std::string &name)
{
    std::string lookup = name;
    // The name becomes part of a path, hence the refusal of a slash. Only an exact match in the
    // group file counts, so a configured private group cannot be locked.
    if (name.empty() || name.find('/') != std::string::npos || group_lookup(lookup, false, false, true) != 1)
        return 1;
    return take_pid_lock(groupfile_path(name) + ".lock", name, " --> WARNING: Forcing unlock for group %s! <--- ");
}

void unlock_groupfile(const std::string &name) { release_pid_lock(groupfile_path(name) + ".lock"); }

int lock_load_groupfile(const std::string &name)
{
    if (lock_groupfile(name) != 0) return 1;
    return load_groupfile(name);
}

int update_groupfile(kv_group_record record)
{
    int result = kvstore::write_store_file(groupfile_path(record.name), format_groupfile(record), "groupfile");
    // Released after the write, whether or not it succeeded, so the caller no longer holds the
    // lock even on failure.
    unlock_groupfile(record.name);
    return result;
}
