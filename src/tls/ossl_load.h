// Where the TLS and crypto library comes from. The tools and the tests link
// it; the session server loads it at its first need (a TLS handshake; a
// password key or salt in a session that has logged in), so that a plain
// session never maps it: the library's relocated data alone would be most of
// an idle session's private memory. Before login, password keys come from a
// helper process that loads the crypto part (accounts/key_child.h).
#pragma once
#include <string>

enum class kv_ossl_part { crypto, ssl }; // ssl includes crypto

// Makes the part usable in this process. True when it is (at once when the
// library is linked or already loaded); false with the reason in *why.
bool ossl_load(kv_ossl_part part, std::string *why = nullptr);

// True when the part can be used without loading anything.
bool ossl_loaded(kv_ossl_part part);

// Called before the change of root: keeps descriptors of the library files
// and of /proc, through which they are loaded after it.
void ossl_keep_files();

// For a helper process: closes every descriptor but keep, and, while the
// crypto part is not loaded, those needed to load it. Once it is loaded the
// loader's descriptors (/proc among them) are closed too.
void ossl_close_all_but(int keep);
