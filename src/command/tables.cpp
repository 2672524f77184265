// The command table and the SITE table.
#include "command/tables.h"
#include <cstring>

// Expands the row lists of tables.h into two arrays, each ended by an entry with a null name, at
// which lookup_command and table_size stop.
const kv_cmd_entry kv_cmdtab[] = {
#define KV_ROW(name, state, impl, help) {#name, CMD_##name, state, impl, help},
    KV_COMMANDS(KV_ROW)
#undef KV_ROW
    {nullptr, -1, LEX_WORD, false, nullptr},
};

// SITE rows carry no implemented field, so it is filled in as true for all of them.
const kv_cmd_entry kv_sitetab[] = {
#define KV_ROW(name, state, help) {#name, SITE_##name, state, true, help},
    KV_SITE_COMMANDS(KV_ROW)
#undef KV_ROW
    {nullptr, -1, LEX_WORD, false, nullptr},
};

const kv_cmd_entry *lookup_command(const kv_cmd_entry *table, const char *word)
{
    for (const kv_cmd_entry *e = table; e->name; ++e)
        if (std::strcmp(e->name, word) == 0) return e;
    return nullptr;
}

size_t table_size(const kv_cmd_entry *table)
{
    size_t n = 0;
    while (table[n].name) ++n;
    return n;
}
