// Site messages and the totals report. Not built yet: no message is ever
// unread and no totals report is shown.
#include "accounts/messages.h"

bool unread_messages() { return false; }

void show_totals(int code, int lines)
{
    (void)code;
    (void)lines;
}
