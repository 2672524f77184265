// kvsite init: lays out a new site from the default site data.
//
//   DIR/                     the site root (rootpath); the server changes its root here
//   DIR/bin/kvstrings.bin    the strings file, built from strings/english.txt
//   DIR/bin/README.scripts   where the site's scripts and their interpreter go: inside the
//                            root (DIR/bin, with a statically linked DIR/bin/sh), since the
//                            server changes its root before it starts any; they run as the
//                            logged-in account, never as root
//   DIR/etc/korvud.conf      the configuration (start the server with -r DIR/etc/korvud.conf;
//                            inside the root it is /etc/korvud.conf, the reload_config path)
//   DIR/etc/passwd, group    password and group files
//   DIR/etc/inetd.conf.sample  a super-server line for the site
//   DIR/ftpd.pem             a self-signed TLS certificate and its key (RSA_CERT_FILE) for
//                            the --host name (default: this machine's name), localhost,
//                            127.0.0.1 and ::1, unless --cert names a certificate file
//   DIR/ftp-data/            the data directory (datapath /ftp-data): users/ groups/ logs/
//                            text/ help/ msgs/ byefiles/ misc/ad/
//   DIR/site/                the served tree (home of new accounts)
#include "kvsite.h"
#include "sys/files.h"
#include "sys/raii.h"
#include "text/strings.h"
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *data_dir_name = "/ftp-data";

bool dir_is_empty(const std::string &path)
{
    kv::unique_dir dir(::opendir(path.c_str()));
    if (!dir) return false;
    while (struct dirent *e = ::readdir(dir.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return false;
    return true;
}

std::string exe_dir()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string path(buf);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool is_site_data(const std::string &dir)
{
    return is_file(dir + "/korvud.conf") && is_file(dir + "/strings/english.txt") && is_dir(dir + "/ftp-data");
}

bool same_directory(const std::string &a, const std::string &b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The default site data: --site-data, $KVSITE_DATA, an installed copy beside
// the program (PREFIX/sbin/../share/korvud/site), or, for the program in its
// build folder, the source tree's site/.
std::string find_site_data(const char *given)
{
    if (given) return is_site_data(given) ? given : std::string();
    if (const char *env = std::getenv("KVSITE_DATA"); env && *env) return is_site_data(env) ? env : std::string();
    std::string base = exe_dir();
    if (std::string candidate = base + "/../share/korvud/site"; is_site_data(candidate)) return candidate;
#if defined(KV_BUILD_DIR_PATH) && defined(KV_SOURCE_SITE_PATH)
    if (same_directory(base, KV_BUILD_DIR_PATH) && is_site_data(KV_SOURCE_SITE_PATH)) return KV_SOURCE_SITE_PATH;
#endif
    return {};
}

// Online-table key from the site's path, so that sites on one machine do
// not share their shared memory; the directory-log cache takes key + 1.
uint32_t key_from_path(const std::string &path)
{
    uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : path) {
        h ^= c;
        h *= 16777619u;
    }
    return 0x10000000u | (h & 0x0ffffffeu);
}

bool ipc_key_in_use(uint32_t key)
{
    key_t k = static_cast<key_t>(key);
    if (::shmget(k, 0, 0) >= 0 || errno != ENOENT) return true;
    if (::semget(k, 0, 0) >= 0 || errno != ENOENT) return true;
    return false;
}

std::string hex_key(uint32_t key)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", key);
    return buf;
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

int write_text(const std::string &path, const std::string &text, mode_t mode)
{
    if (kv::atomic_write_file(path, text, mode) != 0) {
        kvsite_error("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

int build_strings(const std::string &source_path, const std::string &out_path)
{
    std::string source, error;
    if (kv::read_file(source_path, source) != 0) {
        kvsite_error("cannot read %s: %s", source_path.c_str(), std::strerror(errno));
        return -1;
    }
    // The same reader and writer as the kvstrings tool.
    std::vector<kv_strings_raw> records;
    std::vector<std::string> warnings;
    if (strings_source_parse(source, records, error, &warnings) != 0) {
        kvsite_error("%s:%s", source_path.c_str(), error.c_str());
        return -1;
    }
    for (const std::string &w : warnings) std::fprintf(stderr, "kvsite: warning: %s:%s\n", source_path.c_str(), w.c_str());
    if (write_text(out_path, strings_binary(records), 0644) != 0) return -1;
    // The server refuses to start on a strings file it cannot load.
    if (!load_strings(out_path)) {
        kvsite_error("%s: the server cannot load the built strings file", out_path.c_str());
        return -1;
    }
    return 0;
}

int run_init(int argc, char **argv)
{
    const char *dir_arg = nullptr, *site_data_arg = nullptr, *cert_arg = nullptr, *host_arg = nullptr;
    long port = 21;
    bool key_given = false;
    uint32_t key = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        auto value = [&](const char *opt) -> const char * {
            if (i + 1 >= argc) {
                kvsite_error("%s needs a value", opt);
                return nullptr;
            }
            return argv[++i];
        };
        if (std::strcmp(a, "--port") == 0) {
            const char *v = value(a);
            if (!v) return 2;
            char *end = nullptr;
            port = std::strtol(v, &end, 10);
            if (*v == '\0' || *end != '\0' || port < 1 || port > 65535) {
                kvsite_error("bad port %s", v);
                return 2;
            }
        } else if (std::strcmp(a, "--ipc-key") == 0) {
            const char *v = value(a);
            if (!v) return 2;
            char *end = nullptr;
            errno = 0;
            unsigned long k = std::strtoul(v, &end, 16);
            // key + 1 is the directory-log cache key; 0 would mean a private segment
            if (*v == '\0' || *v == '-' || *end != '\0' || errno != 0 || k == 0 || k >= 0x7fffffffUL) {
                kvsite_error("bad ipc key %s (hexadecimal, 1 to 7ffffffe)", v);
                return 2;
            }
            key = static_cast<uint32_t>(k);
            key_given = true;
        } else if (std::strcmp(a, "--cert") == 0) {
            cert_arg = value(a);
            if (!cert_arg) return 2;
        } else if (std::strcmp(a, "--host") == 0) {
            host_arg = value(a);
            if (!host_arg) return 2;
            if (!kvsite_certificate_name_ok(host_arg)) {
                kvsite_error("bad host name %s (letters, digits, '-' and '.', or an IP address)", host_arg);
                return 2;
            }
        } else if (std::strcmp(a, "--site-data") == 0) {
            site_data_arg = value(a);
            if (!site_data_arg) return 2;
        } else if (a[0] == '-' || dir_arg) {
            return kvsite_usage("init");
        } else {
            dir_arg = a;
        }
    }
    if (!dir_arg) return kvsite_usage("init");

    std::string site_data = find_site_data(site_data_arg);
    if (site_data.empty()) {
        kvsite_error("no default site data found%s%s (give --site-data DIR: a folder with korvud.conf, "
                     "strings/english.txt and ftp-data/)",
                     site_data_arg ? " in " : "", site_data_arg ? site_data_arg : "");
        return 1;
    }

    if (kvsite_mkdirs(dir_arg, 0755) != 0) {
        kvsite_error("cannot create %s: %s", dir_arg, std::strerror(errno));
        return 1;
    }
    if (!dir_is_empty(dir_arg)) {
        kvsite_error("%s is not empty; a site is made in a new or empty directory", dir_arg);
        return 1;
    }
    char real[PATH_MAX];
    if (!::realpath(dir_arg, real)) {
        kvsite_error("%s: %s", dir_arg, std::strerror(errno));
        return 1;
    }
    const std::string root = real;
    const std::string data = root + data_dir_name;
    const std::string conf = root + "/etc/korvud.conf";

    // Modes: the served tree and the message folder are written by the
    // sessions under the accounts' own ids; everything else only as root.
    const struct {
        const char *path;
        unsigned mode;
    } dirs[] = {
        {"/bin", 0755},           {"/etc", 0755},
        {"/site", 0777},          {"/ftp-data", 0755},
        {"/ftp-data/users", 0755}, {"/ftp-data/groups", 0755},
        {"/ftp-data/logs", 0755}, {"/ftp-data/text", 0755},
        {"/ftp-data/help", 0755}, {"/ftp-data/msgs", 0777},
        {"/ftp-data/byefiles", 0755}, {"/ftp-data/misc", 0755},
        {"/ftp-data/misc/ad", 0755},
    };
    for (const auto &d : dirs) {
        std::string path = root + d.path;
        if (kvsite_mkdirs(path, d.mode) != 0) {
            kvsite_error("cannot create %s: %s", path.c_str(), std::strerror(errno));
            return 1;
        }
    }

    if (kvsite_copy_tree(site_data + "/ftp-data", data) != 0 || kvsite_copy_tree(site_data + "/etc", root + "/etc") != 0 ||
        (is_dir(site_data + "/bin") && kvsite_copy_tree(site_data + "/bin", root + "/bin") != 0)) {
        kvsite_error("cannot copy the site data from %s: %s", site_data.c_str(), std::strerror(errno));
        return 1;
    }
    if (!is_file(root + "/etc/passwd") && write_text(root + "/etc/passwd", "", 0644) != 0) return 1;
    if (!is_file(root + "/etc/group") && write_text(root + "/etc/group", "", 0644) != 0) return 1;

    if (build_strings(site_data + "/strings/english.txt", root + "/bin/kvstrings.bin") != 0) return 1;

    // Without a certificate the server refuses every session.
    std::string cert, cert_host; // cert_host: set when the certificate is made here
    if (cert_arg) {
        char cert_real[PATH_MAX];
        if (!::realpath(cert_arg, cert_real) || !is_file(cert_real)) {
            kvsite_error("certificate %s: %s", cert_arg, std::strerror(errno ? errno : ENOENT));
            return 1;
        }
        cert = cert_real;
    } else {
        cert = root + "/ftpd.pem";
        if (host_arg) {
            cert_host = host_arg;
        } else {
            char host[256] = "";
            if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
            host[sizeof host - 1] = '\0';
            cert_host = kvsite_certificate_name_ok(host) ? host : "localhost";
        }
        if (kvsite_make_certificate(cert, cert_host, 3650) != 0) return 1;
    }

    if (!key_given) {
        key = key_from_path(root);
        for (int tries = 0; tries < 64 && (ipc_key_in_use(key) || ipc_key_in_use(key + 1)); ++tries)
            key = 0x10000000u | ((key + 2) & 0x0ffffffeu);
    } else if (ipc_key_in_use(key) || ipc_key_in_use(key + 1)) {
        std::fprintf(stderr, "kvsite: warning: ipc key %s or the one after it is in use on this machine\n",
                     hex_key(key).c_str());
    }

    std::string text;
    if (kv::read_file(site_data + "/korvud.conf", text) != 0) {
        kvsite_error("cannot read %s/korvud.conf: %s", site_data.c_str(), std::strerror(errno));
        return 1;
    }
    replace_all(text, "@ROOTPATH@", root);
    replace_all(text, "@DATAPATH@", data_dir_name);
    replace_all(text, "@IPC_KEY@", hex_key(key));
    replace_all(text, "@IPC_KEY_DIRLOG@", hex_key(key + 1));
    replace_all(text, "@PORT@", std::to_string(port));
    replace_all(text, "@CONF@", conf);
    replace_all(text, "@CERT@", cert);
    if (write_text(conf, text, 0644) != 0) return 1;

    std::string korvud = exe_dir() + "/korvud";
    std::string inetd = "# korvud for the site " + root + ": add this line to /etc/inetd.conf\n" +
                        std::to_string(port) + "\tstream\ttcp\tnowait\troot\t" + korvud + "\tkorvud -l -r " + conf +
                        "\n";
    if (write_text(root + "/etc/inetd.conf.sample", inetd, 0644) != 0) return 1;

    kvsite_site site;
    if (!kvsite_open_site(conf, site) || kvsite_init_accounts(site, "siteop") != 0) return 1;

    std::printf("site created in %s\n"
                "  configuration  %s\n"
                "  data directory %s\n"
                "  certificate    %s\n"
                "  ipc keys       %s, %s\n"
                "  inetd line     %s/etc/inetd.conf.sample (port %ld)\n"
                "Add accounts with \"kvsite -r %s adduser ...\".\n"
                "Scripts run inside the root as the logged-in account (never root): put them in %s/bin\n"
                "with a statically linked shell as %s/bin/sh (see %s/bin/README.scripts).\n",
                root.c_str(), conf.c_str(), data.c_str(), cert.c_str(), hex_key(key).c_str(), hex_key(key + 1).c_str(), root.c_str(),
                port, conf.c_str(), root.c_str(), root.c_str(), root.c_str());
    if (!cert_host.empty())
        std::printf("The certificate is self-signed, for %s, localhost, 127.0.0.1 and ::1 (give --host NAME\n"
                    "for another name); clients must be told to accept it. To replace it, put your private key\n"
                    "and certificate, then any intermediate certificates, in one PEM file of mode 0600,\n"
                    "set RSA_CERT_FILE in %s to it and start a new session.\n",
                    cert_host.c_str(), conf.c_str());
    return 0;
}

} // namespace

KVSITE_COMMAND(init, "init", "DIR [--port N] [--ipc-key HEX] [--cert PEM | --host NAME] [--site-data SRC]",
               "create a new site in DIR (configuration in DIR/etc/korvud.conf)", run_init);
