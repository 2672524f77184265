// The command reader: one line at a time from the control connection, with
// Telnet handling, idle timer, command scripts and the token stream.
#pragma once
#include "command/tables.h"
#include <cstdint>
#include <string>

enum kv_token {
    TOK_RESTART = -2,  // the lexer answered an error; the parse starts anew
    TOK_SP = 1,
    TOK_CRLF,
    TOK_COMMA,
    TOK_STRING,
    TOK_NUMBER,
    TOK_LETTER,        // one of A B C E F I L N P R S T (upper-cased in letter)
    TOK_CMD,           // a command word; entry in cmd
    TOK_SITECMD,       // a SITE sub-command word; entry in cmd
};

struct kv_command_state {
    char line[1024] = "";
    std::string line_copy;           // current line without its end
    std::string prev_line;           // line of the previous command
    size_t cursor = 0;
    kv_lex_state state = LEX_WORD;
    bool reply_sent = false;
    bool cmd_failed = false;
    int script_refusal = 0;
    bool word_error_pending = false; // unknown command word read in this call
    // token value
    std::string str;
    long long number = 0;
    char letter = 0;
    const kv_cmd_entry *cmd = nullptr;
    // transfer parameters
    int type = 3;                    // 1 ASCII, 2 EBCDIC, 3 image, 4 local
    int byte_size = 8;
    int stru = 1;
    int mode = 1;
    uint64_t restart_point = 0;
    std::string rename_from;
    bool have_rename_from = false;
};
extern kv_command_state g_command;

// Reads one line of at most limit bytes from fd (through the channel seam).
// Returns false at end of input. Acts on recorded signals while it waits.
bool read_command_line(char *buf, size_t limit, int fd);
int yylex();
// Tokenises the start of the line in g_command.line (command word lookup,
// status text, pre-command script); returns the first token.
int lex_line_start();
void show_help(const kv_cmd_entry *table, const char *arg);
void syntax_error_reply(const char *message);
// Acts on signals recorded while waiting (idle time-out, reload, fatal).
void check_recorded_signals();
