// The requests file (releases users ask for, two text lines each, oldest
// first), request.log, and SITE REQUEST and REQFILLED.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One request as its two lines stand in the file, without line feeds. The
// first holds the requester and the request time, each padded or cut to 24
// characters; the second the text, padded or cut to 75.
struct kv_request {
    std::string head;  // at most 48 characters are kept
    std::string text;  // at most 78 characters are kept
};

// The two lines of a new request (without line feeds).
kv_request make_request(std::string_view user, int64_t when, std::string_view text);
// The requests of a file's text, oldest first; lines beyond the kept widths
// are cut. A last request without its text line has an empty text.
std::vector<kv_request> parse_requests(std::string_view file);
// The file text of requests (each line ended by a line feed).
std::string format_requests(const std::vector<kv_request> &requests);
// The requester: the first 24 characters of the first line, blanks removed
// from the end.
std::string request_requester(const kv_request &r);
// The first word of the first line (the name REQFILLED tells).
std::string request_requester_word(const kv_request &r);
// The text with its surplus blanks removed.
std::string request_text(const kv_request &r);

// One line of logs/request.log: time stamp, process id and the text.
void requestlog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// SITE REQUEST text: adds a request (the oldest goes when the maximum is
// reached). Final reply; 0 added, 1 not.
int site_request(int code, const char *text);
// The open requests as continuation lines of code (record 152 each), or
// record 149 / 151 when there are none to show (nothing in_text, where a
// failed line command sends nothing); the number listed.
int list_requests(int code, bool in_text = false);
// SITE REQUEST without text: request.head, the list, request.foot, record 7.
int site_request_list(int code);

// What SITE REQFILLED took out of the file.
struct kv_filled_request {
    std::string requester;  // first word of the request's first line
    std::string text;       // the request text, surplus blanks removed
};
// SITE REQFILLED number: removes that request (counted from 1). Replies
// 155 and 156, or the failure. filled gets the request when one was taken.
// 0 filled, 1 not.
int site_reqfilled(int code, const char *args, kv_filled_request *filled);
