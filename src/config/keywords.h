// The table of configuration keywords: every keyword the server reads, the
// form of its arguments and whether only its first line counts. kvsite check
// tests each line of a configuration against it; a unit test keeps it in
// step with the keywords the code looks up.
#pragma once
#include <string_view>

// How the lines of a keyword are used.
enum kv_keyword_use : unsigned char {
    KW_FIRST_LINE, // only the first entry counts
    KW_EACH_LINE,  // every entry is walked in file order
    KW_STRUCTURE,  // include, ifip, elseip, endifip: obeyed by the reader
};

// The argument forms, one word per argument, separated by blanks:
//   num      a whole number, 0 or more         int     a whole number, may be negative
//   hex      a hexadecimal key (0x allowed)    switch  0 or 1
//   yesno    yes or no                         bool    true or false
//   port     a port (1-65535) or a range low-high
//   ipv4     a numeric IPv4 address            ipv6    a numeric IPv6 address
//   host     a host name or a numeric address
//   word     any one word                      text    a text (one argument: [:space:] for blanks)
//   pattern  a path or file-name pattern       regex   a POSIX (basic) regular expression
//   path     an absolute path inside the root (need not exist)
//   dir      an absolute path of a directory inside the root, which must exist
//   file     an absolute path of a file inside the root, which must exist
//   hostdir  a directory of the host system    hostfile a readable file of the host system
//   ciphers  a cipher list of the TLS library
//   list     a permission list: every remaining argument, at least one token
//   A|B|C    one of these words (case does not matter)
// A form ending in "?" is optional (so are all after it); one ending in "*"
// takes every remaining argument (none or more), one ending in "+" every
// remaining argument, at least one.
struct kv_keyword {
    const char *name;
    kv_keyword_use use;
    const char *forms;
};

// The keywords, path rules and SITE command rights, in no particular order.
extern const kv_keyword kv_keywords[];
extern const unsigned kv_keyword_count;

// The SITE command right "custom-NAME" of a custom SITE command.
inline constexpr std::string_view kv_custom_right_prefix = "custom-";
// The form of every custom-NAME line.
inline constexpr kv_keyword kv_custom_right = {"custom-", KW_FIRST_LINE, "list"};

// The entry of keyword (compared without regard to case, after the reader's
// cut to 20 characters), the custom right for "custom-NAME", or nullptr.
const kv_keyword *kv_keyword_find(std::string_view keyword);
