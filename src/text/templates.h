// Site text files shown in replies: the text engine with its variants, line
// commands, cookies and the listing slots that templates read.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>
#include "sys/raii.h"

// The typed value of one cookie. Sizes are held in KiB: an integer format
// gets the KiB, a real format the MiB.
struct kv_cookie_value {
    enum kind_t { NONE, TEXT, INT, REAL, SIZE } kind = NONE;
    std::string text;
    long long number = 0;
    double real = 0;

    static kv_cookie_value of_text(std::string s);
    static kv_cookie_value of_int(long long n);
    static kv_cookie_value of_real(double d);
    static kv_cookie_value of_size_kib(long long kib);
};

// Values of the session that this layer cannot read itself. The layers that
// own the data copy them in (user record, group record, online counts, the
// working directory, the transfer in progress) before a text is shown; a
// cookie without a value here answers as an unknown cookie does.
struct kv_text_values {
    // by cookie name: "B", "Bo", "A", "F", "P", "b", "d", "Iu", "Cg", ...
    std::map<std::string, kv_cookie_value, std::less<>> cookies;
    std::string user_flags;               // conditions and "%=" / "f" cookies
    std::vector<std::string> user_groups; // groups and private groups, for conditions and "%@"

    void set(std::string_view name, kv_cookie_value v)
    {
        // most values are set again for every command: no new key then
        auto it = cookies.find(name);
        if (it != cookies.end()) it->second = std::move(v);
        else cookies.emplace(std::string(name), std::move(v));
    }
    void set_text(std::string_view name, std::string s) { set(name, kv_cookie_value::of_text(std::move(s))); }
    void set_int(std::string_view name, long long n) { set(name, kv_cookie_value::of_int(n)); }
    void set_real(std::string_view name, double d) { set(name, kv_cookie_value::of_real(d)); }
    void set_size_kib(std::string_view name, long long kib) { set(name, kv_cookie_value::of_size_kib(kib)); }
};
extern kv_text_values g_text;

// The values of the current listing entry, written by a lister before it
// expands each body line. They stay as the last listing left them.
struct kv_listing_values {
    uint32_t counter = 0;
    std::string slots[10];     // each at most 254 characters
    std::string age;           // at most 19 characters
    std::string duration[2];
    int64_t connect_time = 0;  // who listing: connect time, last activity, speed window start
    int64_t last_activity = 0;
    int64_t window_start = 0;

    void set_slot(int n, std::string_view text);
};
extern kv_listing_values g_listing;

// Shows the text file at path as continuation lines of the reply code
// (without flushing; the caller sends the final line). Picks a numbered
// variant, runs line commands and expands cookies. Returns the number of
// lines of the file, 0 when the file does not exist (or is empty), 1 when it
// exists but cannot be opened.
int show_text(int code, const char *path);
// A text file shown step by step. Each next() sends the file's lines (and
// those of the files it shows with "%!", "%=" and "%@") up to the next line
// that asks for a listing built by a higher layer ("%WHO", "%NEW", "%NUKES",
// ...) and returns LISTING with the command word (without "%") and the rest
// of its line; the caller sends the listing (or nothing) and calls next()
// again. DONE at the end. Such lines are honoured only in the site's own
// text and help folders; elsewhere they are text like any other line.
class text_show {
public:
    enum step { DONE, LISTING };
    text_show(int code, const char *path);
    ~text_show();
    text_show(const text_show &) = delete;
    text_show &operator=(const text_show &) = delete;

    step next();
    const std::string &listing() const { return word_; }
    const std::string &listing_args() const { return args_; }
    int code() const { return code_; }
    // What show_text returns: lines of the file itself read so far, 0 when
    // it does not exist, 1 when it exists but cannot be opened.
    int lines() const { return lines_; }

private:
    struct frame {
        kv::unique_file file;
        struct stat st {};
        bool have_stat = false;
        bool trusted = false;
    };
    // 0 missing (or too deep), 1 not opened, 2 opened
    int open_frame(const std::string &path);
    void close_frame();

    int code_;
    int lines_ = 0;
    std::vector<frame> frames_;
    std::string word_, args_;
};

// The named file of the data directory's text/ and help/ folders.
int show_text_file(int code, std::string_view name);
int show_help_file(int code, std::string_view name);

// The path that show_text opens for path: the file itself or one of its
// numbered variants "path.1" ... "path.n", chosen by now modulo n + 1.
std::string text_variant(const std::string &path, int64_t now);

// Expands the cookies of one line (at most 1023 characters). file is the
// status of the file being shown, or null. code is the reply code used when
// "%LOGOUT" ends the session.
std::string expand_cookies(int code, std::string_view text, const struct stat *file = nullptr);
// One cookie by name with a printf format, as "%[format]name" gives it;
// false for a name that has no value.
bool expand_one_cookie(std::string_view name, std::string_view format, std::string &out,
                       const struct stat *file = nullptr);

// The template lines of a loaded template (loading it on first use).
std::vector<std::string> template_lines(const std::string &name);
// Expands every body line of template name with the current listing values
// as continuation lines of code; returns the number of lines sent.
int show_template_body(int code, const std::string &name);

// ---- Formatters shared with the listings ----

// "%2dd %2dh", "%2dh %2dm" or "%2dm %2ds" of now - t (at most 19 characters).
std::string age_text_at(int64_t t, int64_t now);
std::string age_text(int64_t t); // on the site clock
// "%d day%s, %d hour%s, %d minute%s" and its shorter forms of now - t.
std::string duration_text_at(int64_t t, int64_t now);
std::string duration_text(int64_t t);
// Bytes as "%.1fGB", "%.1fMB", "%.1fKB" or "%.1fB" (whole units).
std::string size_text(uint64_t bytes);
