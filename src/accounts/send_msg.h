// Delivery of one site message into a user's message file (msgs/<user>),
// under the file's exclusive lock.
#pragma once
#include <string>

enum kv_msg_mode { MSG_FROM_USER = 1, MSG_FROM_SERVER = 2 };

// text holds the recipient, a blank and the message. MSG_FROM_USER sends as
// the session user and answers with a final reply of code; MSG_FROM_SERVER
// sends as "Korvud" and answers nothing. A further message of the session to
// the same recipient is appended as its text line only. 0 delivered, 1 not.
int send_msg(int code, const std::string &text, int mode);
