// Opening a site from its configuration, and the file helpers the kvsite
// commands share.
#include "kvsite.h"
#include "config/config.h"
#include "core/session.h"
#include "sys/files.h"
#include "sys/raii.h"
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// The assignments to g_core come last, so a failure here returns before redirecting those paths.
// The site argument is less strict: when datapath is missing, its config_path and root_path are
// already filled.
int kvsite_open_site(const std::string &config_path, kvsite_site &site)
{
    free_config();
    if (!parseline(config_path)) {
        kvsite_error("%s: cannot read the configuration: %s", config_path.c_str(), std::strerror(errno));
        return 0;
    }
    site = kvsite_site{};
    site.config_path = config_path;
    site.root_path = config_string("rootpath", "/korvud").value_or("/korvud");
    std::optional<std::string> data = config_string("datapath", nullptr);
    if (!data || data->empty()) {
        kvsite_error("%s: no datapath", config_path.c_str());
        return 0;
    }
    site.data_path = *data;
    // Host paths: the server sees these inside its changed root.
    std::string root = site.root_path == "/" ? std::string() : site.root_path;
    while (!root.empty() && root.back() == '/') root.pop_back();
    // The root has lost its trailing slashes and no separator is added, so the configured paths
    // have to start with one: root "/srv/korvud/" and datapath "/site" give "/srv/korvud/site". A
    // root of "/" becomes empty, which avoids "//site".
    site.data_dir = root + site.data_path;
    site.pwd_file = root + config_string("pwd_path", "/etc/passwd").value_or("/etc/passwd");
    site.grp_file = root + config_string("grp_path", "/etc/group").value_or("/etc/group");
    site.strings_file = root + "/bin/kvstrings.bin";

    g_core.root_path = site.root_path;
    g_core.data_path = site.data_dir;
    g_core.pwd_path = site.pwd_file;
    g_core.grp_path = site.grp_file;
    // The setting is in hours, the offset in seconds: 2 becomes 7200.
    g_core.timezone_offset = config_int("timezone", 0) * 3600;
    return 1;
}

// Creates each prefix in turn: "/srv/site" tries "/srv", then "/srv/site". Directories that exist
// are accepted, so calling it again does no harm.
int kvsite_mkdirs(const std::string &path, unsigned mode)
{
    if (path.empty()) return -1;
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        pos = slash + 1;
        if (partial.empty()) continue; // leading "/"
        // EEXIST also comes back when the name belongs to a plain file; the stat after the loop
        // catches that for the last component.
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
    // From here on only the full path matters: the chmod sets its mode even if it existed before,
    // while parents created on the way keep the mode the umask left them.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    // mkdir applies the umask; the site's modes are meant as written.
    return ::chmod(path.c_str(), mode) == 0 ? 0 : -1;
}

// Merges from into to and recurses into subdirectories. The first error ends the copy with -1, and
// what was copied up to then stays in place.
int kvsite_copy_tree(const std::string &from, const std::string &to)
{
    kv::unique_dir dir(::opendir(from.c_str()));
    if (!dir) return -1;
    struct stat to_st {};
    if (::stat(to.c_str(), &to_st) != 0 && kvsite_mkdirs(to, 0755) != 0) return -1;
    while (struct dirent *e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string src = from + "/" + e->d_name, dst = to + "/" + e->d_name;
        struct stat st {};
        // lstat, not stat: a link to a directory must not look like a directory, or the recursion
        // would follow it, possibly in a circle.
        if (::lstat(src.c_str(), &st) != 0) return -1;
        if (S_ISDIR(st.st_mode)) {
            if (kvsite_copy_tree(src, dst) != 0) return -1;
        } else if (S_ISREG(st.st_mode)) {
            std::string data;
            // Each file passes through memory whole and is written with mode 0644; the mode of the
            // source is not carried over.
            if (kv::read_file(src, data) != 0) return -1;
            if (kv::atomic_write_file(dst, data, 0644) != 0) return -1;
        }
        // Other kinds (links, devices) are not site data: passed over.
    }
    return 0;
}

bool is_dir(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
