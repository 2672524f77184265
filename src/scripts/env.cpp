// SPEED in the environment outside scripts inherit: the speed of the last
// transfer.
#include "scripts/scripts.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One "NAME=value" text of at most 59 characters, as sites' scripts expect.
void put_env60(const char *var, const std::string &value)
{
    size_t room = 59 - std::strlen(var) - 1;
    setenv(var, value.substr(0, room).c_str(), 1);
}

} // namespace

void script_export_speed(double kbytes_per_second)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", kbytes_per_second);
    put_env60("SPEED", text);
}
