// The text engine. Not built yet: no site text file is shown, and every
// caller goes on as for a file that does not exist.
#include "text/templates.h"

int show_text(int code, const char *path)
{
    (void)code;
    (void)path;
    return 0;
}
