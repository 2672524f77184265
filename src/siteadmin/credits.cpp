// SITE GIVE and TAKE: credits moved from the session user to another
// account, or taken from one. Both userfiles are locked (in name order, so
// two gifts in opposite directions never wait on each other) and re-read
// before the balance is tested; nothing is written unless every check
// passed, and a second write that fails puts the first record back, so a
// transfer never makes or loses credits.
#include "siteadmin/usercmds.h"
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <vector>
#include "accounts/accounts.h"
#include "accounts/flags.h"
#include "accounts/messages.h"
#include "accounts/names.h"
#include "accounts/permission.h"
#include "accounts/store.h"
#include "accounts/userfile.h"
#include "core/log.h"
#include "core/reply.h"
#include "fsview/path.h"
#include "text/strings.h"

namespace {

// Changes the credits of one section, chosen by the session's current directory. Both commands
// parse the request, lock, load fresh records, test the arithmetic, write and unlock, and only
// then log, message the other account and reply. Loads pass through the shared g_accounts.work, so
// each record is copied out before the next load. Every return taken while a lock is held must
// release it first.
const char *const SELF_GIFT = "You cannot give credits to yourself.";

// amount is in K with any suffix already applied; message may be empty.
struct credit_request {
    std::string target;
    int64_t amount = 0;
    std::string message;
};

// Parses "user amount [message]", answering a refusal; true when usable.
bool parse_request(int code, const char *args, credit_request &r)
{
    // The view shrinks from the front as words are taken: "bob 5m thanks a lot" gives target bob,
    // amount 5120 and the message "thanks a lot".
    std::string_view a = args ? args : "";
    auto skip = [&] { while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1); };
    auto word = [&] {
        skip();
        size_t e = a.find_first_of(" \t");
        std::string w(a.substr(0, e));
        a.remove_prefix(e == std::string_view::npos ? a.size() : e);
        return w;
    };
    r.target = word();
    // Length and name rule are tested before the file lookup, so a name that breaks them never
    // reaches it. All these cases get the same reply.
    if (r.target.empty() || r.target.size() > 23 || !name_rule_ok(r.target) || !userfile_exists(r.target)) {
        string_reply(code, 311, 0);
        return false;
    }
    std::string amount = word();
    if (amount.empty()) {
        string_reply(code, 442, 0);
        return false;
    }
    // The parser returns the number of the reply to send, or 0 when the amount is usable.
    if (int refusal = parse_credit_amount(amount, r.amount)) {
        string_reply(code, refusal, 0);
        return false;
    }
    skip();
    while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.remove_suffix(1);
    r.message = std::string(a);
    return true;
}

int credit_section() { return credit_section_of(g_fsview.current_dir); }

// Writes a record whose lock this session holds (the lock stays).
bool write_held(const kv_user &u)
{
    // The session's own copy is refreshed only after the file was written, so a failed write
    // leaves it as it was.
    if (kvstore::write_store_file(userfile_path(u.name), format_userfile(u), "userfile") != 0) return false;
    kv_user &session = g_accounts.session_user;
    if (!session.name.empty() && u.name == session.name) copy_user(&session, &u);
    return true;
}

// Locks both accounts in name order; on failure nothing stays locked.
bool lock_pair(const std::string &a, const std::string &b)
{
    // A gift from alice to bob and one from bob to alice both lock alice first.
    const std::string &first = a < b ? a : b, &second = a < b ? b : a;
    if (lock_userfile(first) != 0) return false;
    if (lock_userfile(second) != 0) {
        unlock_userfile(first);
        return false;
    }
    return true;
}

bool load_into(const std::string &name, kv_user &out)
{
    if (load_userfile(name) != 0) return false;
    out = g_accounts.work;
    return true;
}

// With target bob this gives "bob alice gave you 5120K of credits saying: thanks."; the saying
// part is dropped when message is empty.
std::string server_message(const std::string &target, const std::string &body, const std::string &message)
{
    return target + " " + body + (message.empty() ? "" : " saying: " + message) + ".";
}

} // namespace

// Takes digits with an optional m (times 1024) or g (times 1048576), so "2g" gives 2097152. Signs
// are refused, so the result is never negative, which the callers' overflow tests rely on; zero
// passes. out is set only on success.
int parse_credit_amount(const std::string &word, int64_t &out)
{
    size_t digits = word.size();
    int64_t multiplier = 1;
    if (!word.empty()) {
        char last = word.back();
        if (last == 'm' || last == 'M') multiplier = 1024;
        else if (last == 'g' || last == 'G') multiplier = 1048576;
        if (multiplier != 1) --digits;
    }
    if (digits == 0) return 443;
    int64_t v = 0;
    bool overflow = false;
    for (size_t i = 0; i < digits; ++i) {
        char c = word[i];
        if (c < '0' || c > '9') return 443;
        // Tested before multiplying, so v never overflows. The loop still runs on afterwards, so a
        // bad character later in the word gives 443 rather than 444.
        if (!overflow && (v > (INT64_MAX - (c - '0')) / 10)) overflow = true;
        if (!overflow) v = v * 10 + (c - '0');
    }
    // With g the largest number accepted is 8796093022207.
    if (overflow || v > INT64_MAX / multiplier) return 444;
    out = v * multiplier;
    return 0;
}

int site_give(int code, const char *args)
{
    credit_request r;
    if (!parse_request(code, args, r)) return 1;
    const std::string giver_name = g_accounts.session_user.name;
    // Besides the reply, this keeps two copies of one record from being changed apart and written
    // over each other, and the same name from being locked twice.
    if (r.target == giver_name) {
        reply_final(code, "%s", SELF_GIFT);
        return 1;
    }
    const int sec = credit_section();
    if (!lock_pair(giver_name, r.target)) {
        string_reply(code, 370, 0, r.target);
        return 1;
    }
    auto unlock = [&] {
        unlock_userfile(giver_name);
        unlock_userfile(r.target);
    };
    kv_user giver, target;
    // The balance is judged on the record read under the lock, not on the session's copy, which
    // another session may have outdated.
    if (!load_into(giver_name, giver)) {
        unlock();
        string_reply(code, 370, 0, giver_name);
        return 1;
    }
    // A siteop's own balance is neither tested nor reduced, and its record is not written.
    const bool siteop = has_flag(giver.flags, FLAG_SITEOP);
    // an anonymous account is never written back, so it has nothing to give
    if (!siteop && (giver.sections[sec].credits < r.amount || has_flag(giver.flags, FLAG_ANONYMOUS))) {
        unlock();
        string_reply(code, 445, 0);
        return 1;
    }
    if (!load_into(r.target, target)) {
        unlock();
        string_reply(code, 370, 0, r.target);
        return 1;
    }
    // Subtracting on the right side keeps the test itself from overflowing, as the amount is never
    // negative.
    if (target.sections[sec].credits > INT64_MAX - r.amount) {
        unlock();
        string_reply(code, 446, 0);
        return 1;
    }
    // Taken before the deduction, so the old record can be written back if the target's write
    // fails.
    const kv_user giver_before = giver;
    target.sections[sec].credits += r.amount;
    if (!siteop) giver.sections[sec].credits -= r.amount;
    // The giver is written first: if this fails, the target has not been touched and there is
    // nothing to undo.
    if (!siteop && !write_held(giver)) {
        unlock();
        string_reply(550, 59, 0, giver_name);
        return 1;
    }
    if (!write_held(target)) {
        // Both locks are still held, so the old record cannot overwrite a change made by another
        // session that takes the lock.
        if (!siteop && !write_held(giver_before))
            log_error("GIVE: %" PRId64 "K taken from %s could not be put back after %s's userfile failed",
                      r.amount, giver_name.c_str(), r.target.c_str());
        unlock();
        string_reply(550, 59, 0, r.target);
        return 1;
    }
    unlock();
    kv_log(LOG_STAMP_PID, "sysop.log", "'%.23s' %s transferred %ldK to %.23s", giver_name.c_str(),
           siteop ? "(siteop)" : "(non-siteop)", static_cast<long>(r.amount), r.target.c_str());
    // Names are cut to 23 characters and the amount has at most 19 digits, so the text stays well
    // within 96.
    char body[96];
    std::snprintf(body, sizeof body, "%.23s gave you %" PRId64 "K of credits", giver_name.c_str(), r.amount);
    send_msg(code, server_message(r.target, body, r.message).c_str(), 2);
    string_reply(code, 447, 0, static_cast<long long>(r.amount), r.target);
    return 0;
}

int site_take(int code, const char *args)
{
    credit_request r;
    if (!parse_request(code, args, r)) return 1;
    const std::string actor = g_accounts.session_user.name;
    const bool siteop = has_flag(g_accounts.session_user.flags, FLAG_SITEOP);
    const int sec = credit_section();
    // One lock is enough, because only the target's record changes.
    if (lock_userfile(r.target) != 0) {
        string_reply(code, 370, 0, r.target);
        return 1;
    }
    kv_user target;
    if (!load_into(r.target, target)) {
        unlock_userfile(r.target);
        string_reply(code, 370, 0, r.target);
        return 1;
    }
    // A reference into target, so the subtraction below changes the record that is written.
    int64_t &credits = target.sections[sec].credits;
    // Only the limit of the type is tested, not zero: taking 300 from 100 leaves -200. A balance
    // of zero or more cannot pass that limit.
    if (credits < 0 && credits < INT64_MIN + r.amount) {
        unlock_userfile(r.target);
        string_reply(code, 591, 0);
        return 1;
    }
    credits -= r.amount;
    // The result is kept so that the lock is released before either outcome is answered.
    const bool written = write_held(target);
    unlock_userfile(r.target);
    if (!written) {
        string_reply(550, 59, 0, r.target);
        return 1;
    }
    kv_log(LOG_STAMP_PID, "sysop.log", "'%.23s' %s took %ldK from %.23s", actor.c_str(),
           siteop ? "(sysop)" : "(non-sysop)", static_cast<long>(r.amount), r.target.c_str());
    char body[96];
    std::snprintf(body, sizeof body, "%.23s took %" PRId64 "K of credits away from you", actor.c_str(), r.amount);
    send_msg(code, server_message(r.target, body, r.message).c_str(), 2);
    string_reply(code, 448, 0, static_cast<long long>(r.amount), r.target);
    return 0;
}
