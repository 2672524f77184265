// Client paths turned into paths inside the root: joining, link expansion,
// "." and ".." removal with the home directory as the floor, and the
// component-wise prefix tests every caller uses to keep to the home.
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
// directory. The path is walked name by name from the root: each link met is
// replaced by its target (an absolute target read from the root), "." is
// dropped and ".." goes up from the directory actually reached, so the result
// is where the system's own open would end up. A ".." the client wrote never
// climbs above the home; a ".." in a link's target may, and the result then
// lies outside the home: every caller refuses such a path (inside_home). With
// follow unset the last name is kept even when it is a link (the links before
// it, and a last one with a "/" after it, are still followed: the system
// follows them too). 0 on success; -1 with
// errno ENAMETOOLONG when the path (or a link on it) does not fit
// KV_PATH_MAX, out untouched then. A path that does not exist still resolves
// (names that are not there are kept as written). More than KV_LINK_LIMIT
// links give KV_TOO_MANY_LINKS.
int resolve_path(const char *client, std::string &out, bool follow);

// The same walk for a path of the root as it stands (relative to the working
// directory when it does not begin with "/"), with no home floor: where the
// system ends up when it opens path. The link counter is not reset.
int kv_readlink(const std::string &path, std::string &out, bool follow_last = true);

// True when path (of the root, as for kv_readlink) ends up inside the home
// once its links are followed; with follow_last unset a last name that is a
// link counts where it stands. Listings and glob expansion ask this before
// they look through a link or into a directory.
bool reaches_inside_home(const std::string &path, bool follow_last = true);

// Part of a walk of a path of the root (as for kv_readlink), kept so that
// longer paths built on it need not be walked again from "/": a glob
// expansion walks each directory once and each name below it from there.
// The place is read when the names are walked; a link changed afterwards is
// not seen by the paths built on the point.
struct kv_walk_point {
    std::string place;  // where the names walked so far lead; "" before any
    int links = 0;      // links expanded on the way
    size_t peak = 0;    // most bytes one link expansion needed on the way
    int state = 0;      // 0 walking; 1 too many links; -1 too long or failed
};
// Walks names on from point: the same place, links and failures as
// kv_readlink of the whole text (the names walked so far, then these), the
// link counter of the point counting from 0 instead of the session's. On a
// point with nothing walked yet a relative text starts in the working
// directory. follow_last unset keeps the last name, and then the point is
// final; last_plain says the last name is known not to be a link (a
// directory entry's type), so it is not read.
void walk_on(kv_walk_point &point, std::string_view names, bool follow_last = true, bool last_plain = false);
// reaches_inside_home for the place of a point.
bool point_inside_home(const kv_walk_point &point);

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
