// kvsite check: reads a configuration with the server's own reader and
// reports what would stop or hamper a session on that site.
#include "kvsite.h"
#include "config/config.h"
#include "core/session.h"
#include "sys/files.h"
#include "text/strings.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct check_report {
    std::string conf;
    int problems = 0;
    int warnings = 0;

    void problem(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, format);
        say("problem", format, ap);
        va_end(ap);
        ++problems;
    }
    void warning(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, format);
        say("warning", format, ap);
        va_end(ap);
        ++warnings;
    }

private:
    void say(const char *kind, const char *format, va_list ap)
    {
        std::printf("%s: %s: ", conf.c_str(), kind);
        std::vprintf(format, ap);
        std::putchar('\n');
    }
};

// A hexadecimal key as the server reads it (an optional 0x is allowed).
bool parse_hex(const std::string &text, unsigned long &out)
{
    if (text.empty() || text[0] == '-') return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoul(text.c_str(), &end, 16);
    return *end == '\0' && errno == 0 && end != text.c_str();
}

bool parse_whole(const std::string &text, long &out)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

// Reads the configuration with the messages of the reader (unreadable
// includes, too many arguments...) collected in a scratch log folder.
int read_config(const std::string &conf, check_report &report)
{
    char tmpl[] = "/tmp/kvsite-check-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        kvsite_error("cannot make a scratch folder: %s", std::strerror(errno));
        return 0;
    }
    const std::string scratch = tmpl;
    const std::string logs = scratch + "/logs", log = logs + "/error.log";
    ::mkdir(logs.c_str(), 0700);

    std::string saved = g_core.data_path;
    g_core.data_path = scratch;
    free_config();
    errno = 0;
    int ok = parseline(conf);
    int saved_errno = errno;
    g_core.data_path = saved;

    std::string text;
    if (kv::read_file(log, text) == 0) {
        kv::for_each_line(text, [&](std::string_view view) {
            std::string line(view);
            // Drop the "<time> [pid   ] " stamp.
            size_t body = line.find("] ");
            report.problem("%s", body == std::string::npos ? line.c_str() : line.c_str() + body + 2);
        });
    }
    ::unlink(log.c_str());
    ::rmdir(logs.c_str());
    ::rmdir(scratch.c_str());
    if (!ok) {
        if (report.problems == 0) report.problem("cannot read the configuration: %s", std::strerror(saved_errno));
        return 0;
    }
    return 1;
}

int run_check(int argc, char **argv)
{
    if (argc > 2) return kvsite_usage("check");
    check_report report;
    report.conf = argc == 2 ? argv[1] : kvsite_config_path();

    if (read_config(report.conf, report)) {
        std::string root = config_string("rootpath", "/korvud").value_or("/korvud");
        std::string base = root == "/" ? std::string() : root;
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (!is_dir(root)) report.problem("rootpath %s is not a directory", root.c_str());

        std::optional<std::string> data = config_string("datapath", nullptr);
        if (!data || data->empty()) {
            report.problem("no datapath: every connection would be refused");
        } else {
            std::string dir = base + *data;
            if (!is_dir(dir)) {
                report.problem("datapath %s is not a directory (%s)", data->c_str(), dir.c_str());
            } else {
                for (const char *sub : {"users", "groups", "logs", "text", "help", "msgs", "byefiles"})
                    if (!is_dir(dir + "/" + sub)) report.warning("the data directory has no %s/ folder", sub);
            }
        }

        std::string strings = base + "/bin/kvstrings.bin";
        if (!is_file(strings))
            report.problem("no strings file %s", strings.c_str());
        else if (!load_strings(strings))
            report.problem("the strings file %s does not load", strings.c_str());

        for (const char *key : {"pwd_path", "grp_path"}) {
            std::string path = config_string(key, std::strcmp(key, "pwd_path") == 0 ? "/etc/passwd" : "/etc/group")
                                   .value_or("");
            if (!is_file(base + path)) report.problem("%s %s is missing (%s)", key, path.c_str(), (base + path).c_str());
        }

        // The TLS contexts are made before the change of root: a host path.
        std::string cert = config_string("RSA_CERT_FILE", nullptr)
                               .value_or(config_string("DSA_CERT_FILE", "/korvud/ftpd.pem").value_or(""));
        if (::access(cert.c_str(), R_OK) != 0)
            report.problem("certificate %s cannot be read: every session would be refused", cert.c_str());

        unsigned long key = 0xDEAD, dirlog_key = 0;
        std::optional<std::string> k = config_string("ipc_key", nullptr);
        if (!k)
            report.warning("no ipc_key: the default 0xDEAD is shared with every other site that sets none");
        else if (!parse_hex(*k, key))
            report.problem("ipc_key %s is not a hexadecimal number", k->c_str());
        std::optional<std::string> dk = config_string("ipc_key_dirlog", nullptr);
        if (dk && !parse_hex(*dk, dirlog_key))
            report.problem("ipc_key_dirlog %s is not a hexadecimal number", dk->c_str());
        else if (dk && dirlog_key == key)
            report.problem("ipc_key_dirlog is the same as ipc_key");

        if (std::optional<std::string> tz = config_string("timezone", nullptr)) {
            long hours = 0;
            if (!parse_whole(*tz, hours))
                report.problem("timezone %s is not a whole number of hours", tz->c_str());
        }

        int sections = 0;
        const config_entry *cursor = nullptr;
        while (const config_entry *e = config_next("stat_section", cursor)) {
            if (e->argc() < 2) break;
            ++sections;
        }
        if (sections > 10) report.problem("%d stat_section lines: at most 10 are allowed", sections);

        cursor = nullptr;
        if (const config_entry *e = config_next("max_users", cursor); e && e->arg(0)) {
            long n = 0;
            if (!parse_whole(e->arg(0), n) || n < 1)
                report.problem("max_users %s: the first value must be at least 1", e->arg(0));
        }

        // Text files the greeting, login and logout show.
        for (const char *kw : {"welcome_msg", "goodbye_msg", "banner"}) {
            cursor = nullptr;
            while (const config_entry *e = config_next(kw, cursor)) {
                if (!e->arg(0)) break;
                std::string file = e->arg(0);
                std::string path = base + file; // shown after the change of root
                if (!is_file(path)) report.warning("%s file %s is missing", kw, file.c_str());
                if (std::strcmp(kw, "banner") == 0) break;
            }
        }
    }

    if (report.problems == 0 && report.warnings == 0)
        std::printf("%s: ok\n", report.conf.c_str());
    else
        std::printf("%s: %d problem%s, %d warning%s\n", report.conf.c_str(), report.problems,
                    report.problems == 1 ? "" : "s", report.warnings, report.warnings == 1 ? "" : "s");
    return report.problems == 0 ? 0 : 1;
}

} // namespace

KVSITE_COMMAND(check, "check", "[CONF]", "read a configuration and report its problems", run_check);
