// Process entry of the korvud session server: start-up and command loop.
#include <cstdio>
#include "version.h"
int main(int, char **)
{
    std::printf("%s\n\nThis application cannot be executed from commandline, you have to use inetd.\n", KV_VERSION_BANNER);
    return 1;
}
