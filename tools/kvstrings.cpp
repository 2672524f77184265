// kvstrings: builds the binary strings file from its text source, and dumps
// a binary strings file back to that text form.
//   kvstrings build SOURCE.txt OUT.bin
//   kvstrings dump IN.bin
#include "sys/files.h"
#include "core/session.h"
#include "text/strings.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives status 2, so a caller can tell a bad command line from the 1 that build and dump return
// when a read, parse or write fails.
int usage()
{
    std::fprintf(stderr, "usage: kvstrings build SOURCE.txt OUT.bin\n"
                         "       kvstrings dump IN.bin\n");
    return 2;
}

int build(const char *source_path, const char *out_path)
{
    std::string source;
    if (kv::read_file(source_path, source) != 0) {
        std::fprintf(stderr, "kvstrings: cannot read %s: %s\n", source_path, std::strerror(errno));
        return 1;
    }
    std::vector<kv_strings_raw> records;
    std::vector<std::string> warnings;
    std::string error;
    int r = strings_source_parse(source, records, error, &warnings);
    // Printed before r is checked, so warnings gathered by a parse that then fails still show.
    // Warnings alone leave the exit status at 0.
    for (const std::string &w : warnings) std::fprintf(stderr, "%s:%s (warning)\n", source_path, w.c_str());
    if (r != 0) {
        std::fprintf(stderr, "%s:%s\n", source_path, error.c_str());
        return 1;
    }
    // Reached only once the whole source has parsed, so a source error leaves the file at out_path
    // as it was.
    if (kv::atomic_write_file(out_path, strings_binary(records), 0644) != 0) {
        std::fprintf(stderr, "kvstrings: cannot write %s: %s\n", out_path, std::strerror(errno));
        return 1;
    }
    return 0;
}

int dump(const char *in_path)
{
    std::string image;
    if (kv::read_file(in_path, image) != 0) {
        std::fprintf(stderr, "kvstrings: cannot read %s: %s\n", in_path, std::strerror(errno));
        return 1;
    }
    std::vector<kv_strings_raw> records;
    std::string error;
    // The whole image is parsed before anything goes to stdout, so a rejected one prints no
    // partial text.
    if (strings_binary_parse(image, records, error) != 0) {
        std::fprintf(stderr, "%s: %s\n", in_path, error.c_str());
        return 1;
    }
    std::string text = strings_source_text(records);
    // fwrite may only fill the stdio buffer, so a full disk can first show up at fflush; both must
    // succeed before 0 is returned. Empty text passes, as 0 bytes written equals its size.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "kvstrings: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

// A tool runs no session: the end of one has no logout steps.
void session_cleanup(int) {}

int main(int argc, char **argv)
{
    // argc counts the program name too: build with its two paths makes 4, dump with its one path
    // makes 3. A missing or extra argument ends in usage().
    if (argc == 4 && std::strcmp(argv[1], "build") == 0) return build(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "dump") == 0) return dump(argv[2]);
    return usage();
}
