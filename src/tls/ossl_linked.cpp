// Programs linked against the TLS library: it is always there.
#include "tls/ossl_load.h"

bool ossl_load(kv_ossl_part, std::string *) { return true; }
bool ossl_loaded(kv_ossl_part) { return true; }
void ossl_keep_files() {}
