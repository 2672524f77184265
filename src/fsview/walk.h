// A walk over a directory tree that never follows symbolic links: every
// entry is looked at with lstat, a link is reported as a link, and a link
// loop cannot make the walk go round. Callers drive it one entry at a time.
#pragma once
#include <string>
#include <sys/stat.h>
#include <vector>

enum kv_walk_event {
    WALK_ENTRY = 0,    // anything that is not a directory (files, links, ...)
    WALK_DIR_ENTER,    // a directory, before its entries
    WALK_DIR_LEAVE,    // the same directory, after its entries
};

struct kv_walk_item {
    kv_walk_event event = WALK_ENTRY;
    std::string path;      // root, "/", the names below it
    std::string relative;  // the path below root ("a/b")
    struct stat st {};     // lstat of path
    int depth = 0;         // 1 for the entries of root itself
};

// What stopped a walk: the system call that failed ("opendir", "lstat"),
// the path it failed on and its errno. A path that would not fit
// KV_PATH_MAX is "lstat" with ENAMETOOLONG: it is never cut.
struct kv_walk_error {
    const char *call = "";
    std::string path;
    int err = 0;
};

// Walks the entries below root (root itself is not reported). Each
// directory's names are read whole when it is entered, so entries may be
// removed or added while the walk goes on. Entries of one directory come in
// byte order of their names.
class kv_tree_walk {
public:
    explicit kv_tree_walk(std::string root);
    // 1 with the next item, 0 when the walk is over, -1 on a failure
    // (error() says which; the walk is over then).
    int next(kv_walk_item &item);
    // After WALK_DIR_ENTER: its entries are not visited, WALK_DIR_LEAVE
    // still comes.
    void skip_children();
    const kv_walk_error &error() const { return error_; }

private:
    struct level {
        std::string path, relative;
        struct stat st {};
        std::vector<std::string> names;
        size_t at = 0;
    };
    int open_level(const std::string &path, const std::string &relative, const struct stat &st);
    int fail(const char *call, const std::string &path, int err);

    std::string root_;
    std::vector<level> stack_;
    bool started_ = false, done_ = false, skip_ = false;
    kv_walk_error error_;
};
