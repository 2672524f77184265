// The built-in directory lister behind LIST, NLST and STAT with a path:
// option letters, long/name/column forms, sorting, recursion, colours, and
// the site's visibility rules (privpath, hidden_files, the home floor).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>
#include "accounts/permission.h"

// Where a listing goes. Text is gathered in a buffer of its own (made at the
// first write, LIST_BLOCK bytes) and written to fd a block at a time: a small
// first block, then blocks of up to LIST_BLOCK bytes.
inline constexpr size_t LIST_BLOCK = 256 * 1024;
struct kv_list_output {
    int fd = -1;
    // Called before each block is written (fd is the output descriptor) and
    // now and then while entries are gathered (fd -1). Returns 1 to abandon
    // the listing (an ABOR has been answered). May be unset.
    int (*checkpoint)(int fd) = nullptr;
    uint64_t bytes = 0;          // bytes handed to fd
    bool failed = false;         // a write failed
    bool abandoned = false;      // the checkpoint asked to stop
    bool stopped() const { return failed || abandoned; }
    std::unique_ptr<char[]> block;
    size_t fill = 0;
};

// Appends text to the data buffer (written out when it fills). 0, or -1 once
// the listing has stopped.
int list_write(kv_list_output &out, const char *data, size_t len);
int list_printf(kv_list_output &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes what the buffer holds. 0 or -1.
int list_flush(kv_list_output &out);
// Room for n (at most LIST_BLOCK) bytes at the end of the buffer, written
// out first when it lacks them; the caller adds what it used to out.fill.
// nullptr once the listing has stopped.
char *list_space(kv_list_output &out, size_t n);

// The names of a directory, read in large blocks: "." and ".." included,
// in the order the directory gives them.
struct kv_dir_names {
    struct item {
        uint32_t offset, length;
        unsigned char type;       // DT_* of the entry, DT_UNKNOWN when not told
    };
    std::string text;             // the names, each followed by a NUL
    std::vector<item> items;
    const char *name(const item &i) const { return text.data() + i.offset; }
    std::string_view view(const item &i) const { return {text.data() + i.offset, i.length}; }
};
// Reads the directory open on fd from its start. 0, or -1 when reading
// failed (what was read before stays).
int read_dir_names(int fd, kv_dir_names &out);
// The same a batch at a time (what one read of up to block bytes of the
// directory gives): next appends the batch to out and returns 1, 0 at the
// end, -1 when reading failed.
class kv_dir_reader {
public:
    kv_dir_reader(int fd, size_t block);
    int next(kv_dir_names &out);

private:
    int fd_;
    size_t block_;
    std::unique_ptr<char[]> buf_;
    bool failed_ = false;
};

// Lists arg: an optional option word ("-la"), a blank, then a path (".",
// the current directory, when there is none). nlst selects the name form
// and no colour; LIST applies the lslong option word first. colour allows
// colour codes when the session's colour settings ask for them.
// Returns the exit status: 0, or 1 when something could not be listed.
int print_dir(const char *arg, int nlst, kv_list_output &out, bool colour = true);

// Visibility of the entry name of directory dir (a resolved path): false
// when privpath refuses dir/name or hidden_files hides it.
bool list_entry_visible(const std::string &dir, const char *name);
bool hidden_by_rule(const std::string &dir, const char *name);
// The same answer for many entries of one directory: the rules that concern
// dir are looked up once. full is join_path(dir, name).
class entry_filter {
public:
    explicit entry_filter(const std::string &dir);
    bool visible(const char *name, const std::string &full) const;

private:
    privpath_rules privpath_;
    std::vector<const config_entry *> hidden_; // hidden_files lines over dir
};

// Pieces of the long format, for tests and other listers.
std::string mode_string(mode_t mode);
// "%b %e %H:%M" within the last 180 days and up to an hour ahead, else
// "%b %e  %Y", in local time.
std::string list_date(time_t when, time_t now);
// Control characters of a name shown as "?", so that no name can end a line
// or a reply early.
std::string printable_name(const std::string &name);
