// The site's password and group files (pwd_path, grp_path inside the root):
// list modules with hard-link locks, backup and atomic replacement, and plain
// sequential readers. Results of the module routines: 1 success, 0 failure
// with errno set (EINVAL wrong state, ENOENT missing, EEXIST lock held by a
// live process, EACCES file locked by another process).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "accounts/accounts.h"
#include "sys/privilege.h"

namespace kvpw {

// Line formats (one reader and one writer each).
std::optional<pw_entry> parse_pw_line(const std::string &line);
// True when parse_pw_line would take the line (tested without copying it).
bool pw_line_valid(std::string_view line);
std::string format_pw_line(const pw_entry &e);                 // without line feed
std::optional<gr_entry> parse_gr_line(const std::string &line);
std::string format_gr_line(const gr_entry &e);                 // without line feed
// A group line as written: a backslash and line feed after the first 1021
// characters and every further 1020, then the line feed.
std::string continue_gr_line(const std::string &line);
// True when a field may be written into a colon-separated line.
bool field_writable(const std::string &field);

int pw_lock();
int pw_open(int mode);

// One edit of the password file: effective user id 0, the hard-link lock,
// the file open for writing, undone in reverse when the guard goes (close,
// unlock, ids back), whatever way the caller leaves. status() tells how far
// it got: 0 ready, 93 not locked, 94 not opened.
class pw_edit {
public:
    pw_edit();
    ~pw_edit();
    pw_edit(const pw_edit &) = delete;
    pw_edit &operator=(const pw_edit &) = delete;
    int status() const { return status_; }
    // Ends the sequential readers and writes the file back; true when
    // written. The lock is still released by the guard.
    bool commit();

private:
    kv::root_guard root_;
    bool locked_ = false;
    bool open_ = false;
    int status_ = 0;
};

pw_entry *pw_locate(const std::string &name);
pw_entry *pw_locate_uid(unsigned uid);
pw_entry *pw_next();
void pw_rewind();
int pw_update(const pw_entry &entry);
int pw_remove(const std::string &name);
int pw_close();
int pw_unlock();
unsigned pw_count();
std::string uid_name(unsigned uid);

int setpwent();
bool getpwent(pw_entry &out);
bool getpwnam(const std::string &name, pw_entry &out);
int endpwent();
// 0 on success, 1 on failure (logged).
int pw_deluser(const std::string &name);

int gr_lock();
int gr_open(int mode);
// Finds the group without regard to case; copies the stored name into name.
gr_entry *gr_locate(std::string &name);
gr_entry *gr_next();
void gr_rewind();
int gr_update(const gr_entry &entry);
int gr_remove(const std::string &name);
int gr_close();
int gr_unlock();
std::string gid_name(int gid);
// First line of the group file with that gid, read directly from the file.
bool getgrgid(int gid, gr_entry &out);
// Whether any password line still has that gid.
bool gid_in_use(int gid);
// 0 on success, 1 on failure (logged).
int gr_lock_open();
int gr_close_unlock();

} // namespace kvpw
