// The environment outside scripts inherit: the session user's values, the
// stat section of the working directory and the speed of the last transfer.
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

void script_export_env(const kv_script_user *u, const char *section)
{
    if (u) {
        if (u != &g_scripts.user) g_scripts.user = *u;
        put_env60("USER", u->user);
        put_env60("FLAGS", u->flags);
        put_env60("TAGLINE", u->tagline);
        put_env60("GROUP", u->group);
        put_env60("PGROUP", u->pgroup);
        put_env60("RATIO", std::to_string(u->ratio));
        put_env60("HOST", u->ident + "@" + u->host);
        put_env60("HOME", u->home);
    }
    std::string s = section ? section : "DEFAULT";
    if (section != g_scripts.section.c_str()) g_scripts.section = s;
    put_env60("SECTION", s);
}

void script_export_speed(double kbytes_per_second)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", kbytes_per_second);
    put_env60("SPEED", text);
}
