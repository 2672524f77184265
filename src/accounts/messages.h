// Site messages between users (one file per recipient under msgs/, appended
// under an exclusive flock), and the directory totals report shown on
// entering a directory.
#pragma once
#include <string>

// Session memory of the last message written, so that a further message to
// the same recipient from the same sender continues it.
struct kv_messages_state {
    std::string last_recipient;   // at most 23 characters
    std::string last_sender;
    bool wrote_message = false;   // this session has written a message
};
extern kv_messages_state g_messages;

// Sender of the messages the server writes itself (mode 2).
inline constexpr const char *KV_SERVER_SENDER = "Korvud";

// Sends a message: text is the recipient, a blank and the message. Mode 1
// (SITE MSG) answers with code: as a final reply, or as a continuation line
// when more is set; mode 2 (the server's own messages) answers nothing.
// 0 when the message was written, 1 otherwise.
int send_msg(int code, const char *text, int mode, bool more = false);

// "<data>/msgs/<name>" and the same with ".purge" (messages already read).
std::string message_file(const std::string &name);
std::string read_message_file(const std::string &name);

// True when the session user (or the named account) has unread messages: a
// message file that is not empty.
bool unread_messages();
bool unread_messages_of(const std::string &name);

// The session user's messages: shown as continuation lines of code and
// moved to the read file (final records 459 to 462); the read messages put
// back after any that arrived since (464, 465); the read messages removed.
// Each holds the message file's lock from the read to the move, so a
// message that arrives meanwhile is never moved away unseen.
int read_messages(int code);
int save_messages(int code);
int delete_read_messages(int code);

// Shows the totals report of the current directory (show_totals.head, one
// show_totals.body line per owner, show_totals.foot) as continuation lines
// of code; lines > 0 limits the owners listed.
void show_totals(int code, int lines);
