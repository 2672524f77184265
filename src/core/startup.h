// Seams of the start-up sequence that later layers fill in (identity,
// bouncers, TLS, data addresses, the online slot). wire_layers() in the
// command layer connects them.
#pragma once

struct kv_startup_hooks {
    void (*tls_library_init)() = nullptr;
    void (*remote_host)() = nullptr;          // reverse lookup of the client
    int (*tls_init)() = nullptr;              // 0 ok
    bool (*bouncer_check)() = nullptr;        // true: identity came with IDNT
    void (*ident_query)() = nullptr;
    void (*data_addresses)() = nullptr;       // passive/active addresses
    bool (*connection_allowed)() = nullptr;   // some user's masks match
    void (*take_slot)() = nullptr;            // online table slot
    int (*implicit_tls)() = nullptr;          // 0 ok (also when not configured)
};
extern kv_startup_hooks g_startup_hooks;

// Connects every seam to the layer that implements it.
void wire_layers();
