// Client paths turned into paths inside the root: joining, link expansion,
// "." and ".." removal with the home directory as the floor, and the
// component-wise prefix tests every caller uses.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Longest resolved path: 1023 bytes (buffers of 1024 with the NUL).
inline constexpr size_t KV_PATH_MAX = 1023;
// Symbolic links expanded in one resolution before it gives up.
inline constexpr int KV_LINK_LIMIT = 32;
// What a resolution that met too many links names (a path nobody has).
inline constexpr const char *KV_TOO_MANY_LINKS = "/toomanysymlinks";

struct kv_fsview_state {
    int link_count = 0;          // links expanded by the running resolution
    std::string current_dir;     // working directory as the client sees it
    bool listing_colour = true;  // colour codes in listings (color_mode), set at login
};
extern kv_fsview_state g_fsview;

// The home directory of the session user ("/" before login).
std::string home_directory();
// The session's current directory (g_fsview.current_dir, kept as getcwd
// reported it after the last change; getcwd itself while that is unset).
std::string current_directory();

// dir + "/" + name ("/" only when dir does not end with one); the name alone
// when dir is empty or ".".
std::string join_path(std::string_view dir, std::string_view name);

// Client path -> absolute path inside the root. A leading "/" means the home
// directory; ".." never climbs above it. With follow set, symbolic links are
// expanded on the way. 0 on success; -1 with errno ENAMETOOLONG when the path
// (or a link on it) does not fit KV_PATH_MAX, out untouched then. A path that
// does not exist still resolves.
int resolve_path(const char *client, std::string &out, bool follow);

// path (absolute) with every symbolic link along it replaced by its target;
// the result ends with "/" after a last component that is no link.
// KV_TOO_MANY_LINKS when more than KV_LINK_LIMIT links were met (counted in
// g_fsview.link_count). 0, or -1 with ENAMETOOLONG.
int kv_readlink(const std::string &path, std::string &out);

// Removes "/./", "/../" (climbing no higher than floor when the path lies
// below it), a final "/." or "/..", and trailing slashes. Used by
// resolve_path; exposed for tests and for callers that hold joined paths.
std::string collapse_dots(std::string text, std::string_view floor);

// True when path is dir or lies below it, compared whole components
// ("/site" holds "/site/a" but not "/site2"). dir "/" holds every absolute path.
bool path_within(std::string_view path, std::string_view dir);
// True when path lies inside the home directory.
bool inside_home(std::string_view path);
// The path as the client sees it: the home directory removed from its front,
// "/" when nothing is left. Paths outside the home stay as they are.
std::string client_path(std::string_view path);
// dir without its trailing slashes ("" for "/").
std::string_view strip_trailing_slashes(std::string_view dir);
