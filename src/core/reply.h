// Reply output: FTP reply lines with !-colour codes, the buffered writer
// beneath them, and the data text buffer used by listings.
#pragma once
#include <cstdarg>
#include <cstddef>

struct kv_reply_state {
    char buf[1024];
    size_t fill = 0;
    char data_buf[8192];
    size_t data_fill = 0;
    int control_fd = 1;           // replies go out here
    bool colour_mode = false;
    bool raw_output = false;
    bool continuation_enabled = true;
    bool statline_permitted = false;
};
extern kv_reply_state g_reply;

void reply_final(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void reply_part(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void reply_part_buffered(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void reply_part_always(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vreply(int code, bool final_line, bool flush, const char *format, va_list ap);
void reply_flush();
void reply_errno(int code, const char *text);

int buffered_vprintf(char *buf, size_t size, size_t *fill, int fd, const char *format, va_list ap);
int buffered_write(char *buf, size_t size, size_t *fill, int fd, const char *data, size_t len);
int data_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
int data_flush(int fd);
void expand_colour_codes(char *buf, size_t size, size_t *fill, int fd, const char *text);
// Expands !-codes of text into out (for callers that build text first).
void expand_colour_text(const char *text, bool colour, char *out, size_t outsize);
