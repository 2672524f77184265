// Programs linked against the TLS library: it is always there.
#include "tls/ossl_load.h"
#include <unistd.h>

bool ossl_load(kv_ossl_part, std::string *) { return true; }
bool ossl_loaded(kv_ossl_part) { return true; }
void ossl_keep_files() {}

void ossl_close_all_but(int keep)
{
    if (keep > 0) close_range(0, static_cast<unsigned>(keep) - 1, 0);
    close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
}
