// One-liners: short messages every user can leave, kept as 216-byte
// records in logs/oneliners.log (oldest first), and SITE ONEL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Copies text into a fixed-width field, zero-padded. With keep_nul the
// last byte always stays 0 (at most n - 1 characters); without it a text of
// n characters fills the field with no terminator.
template <size_t N> void fill_field(char (&field)[N], std::string_view text, bool keep_nul)
{
    std::memset(field, 0, N);
    size_t room = keep_nul ? N - 1 : N;
    std::memcpy(field, text.data(), text.size() < room ? text.size() : room);
}
// The text of a fixed-width field: up to its first 0 byte or its width.
template <size_t N> std::string field_text(const char (&field)[N])
{
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string(field, n);
}

inline constexpr size_t ONELINER_RECORD_SIZE = 216;
inline constexpr size_t ONELINER_MESSAGE_MAX = 100;

// One record of oneliners.log, host byte order.
struct oneliner_record {
    char user[24];       // zero-padded
    char group[24];      // primary group, zero-padded
    char tagline[64];    // zero-padded
    int32_t time;        // seconds since 1970, plain system clock
    char message[100];   // zero-padded; 100 characters have no terminator
};
static_assert(sizeof(oneliner_record) == ONELINER_RECORD_SIZE);
static_assert(offsetof(oneliner_record, user) == 0);
static_assert(offsetof(oneliner_record, group) == 24);
static_assert(offsetof(oneliner_record, tagline) == 48);
static_assert(offsetof(oneliner_record, time) == 112);
static_assert(offsetof(oneliner_record, message) == 116);

std::string oneliners_path();
// The record of a new one-liner; cut is set when the message was longer
// than the field.
oneliner_record make_oneliner(std::string_view user, std::string_view group, std::string_view tagline,
                              int32_t when, std::string_view message, bool *cut);

// SITE ONEL text: appends a one-liner of the session user. Final reply.
int add_oneliner(int code, const char *text);
// The newest one-liners through onel.body as continuation lines; without
// the feature record 573 (continuation; nothing in_text, where a failed line
// command sends nothing). The number listed.
int list_oneliners(int code, bool in_text = false);
// SITE ONEL without text: onel.head, the list, onel.foot and record 7.
int site_onel_list(int code);
