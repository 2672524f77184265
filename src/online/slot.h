// One session's record in the shared online table. Outside tools (who lists,
// site bots) read these bytes directly, so the layout is fixed: 904 bytes,
// native byte order, 32-bit alignment, texts NUL-terminated in their field.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr size_t ONLINE_SLOT_SIZE = 904;
inline constexpr size_t DIRLOG_CACHE_SIZE = 0x81004;

#pragma pack(push, 4)
struct online_time {
    int32_t sec;
    int32_t usec;
};

struct online_slot {
    char tagline[64];        // account tagline; empty before login
    char username[24];       // "-NEW-" until login
    char status[256];        // last command line received
    int16_t tls_state;       // 0 none, 1 control, 2 control and data
    char host[256];          // ident@host
    char currentdir[256];    // working directory (the file during a transfer)
    int16_t unused;          // always 0
    int32_t groupid;         // primary group id, 0 before login
    int32_t login_time;      // slot creation, site clock
    online_time tstart;      // last activity: last command, transfer start/end
    online_time txfer;       // start of the bandwidth window
    uint64_t bytes_xfer;     // bytes of the running transfer, 0 when none
    uint64_t bytes_txfer;    // bytes since the window started
    int32_t procid;          // owner's process id, 0 = free
};
#pragma pack(pop)

static_assert(sizeof(online_time) == 8);
static_assert(sizeof(online_slot) == ONLINE_SLOT_SIZE);
static_assert(offsetof(online_slot, tagline) == 0);
static_assert(offsetof(online_slot, username) == 64);
static_assert(offsetof(online_slot, status) == 88);
static_assert(offsetof(online_slot, tls_state) == 344);
static_assert(offsetof(online_slot, host) == 346);
static_assert(offsetof(online_slot, currentdir) == 602);
static_assert(offsetof(online_slot, unused) == 858);
static_assert(offsetof(online_slot, groupid) == 860);
static_assert(offsetof(online_slot, login_time) == 864);
static_assert(offsetof(online_slot, tstart) == 868);
static_assert(offsetof(online_slot, txfer) == 876);
static_assert(offsetof(online_slot, bytes_xfer) == 884);
static_assert(offsetof(online_slot, bytes_txfer) == 892);
static_assert(offsetof(online_slot, procid) == 900);
