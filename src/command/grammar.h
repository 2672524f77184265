// The command grammar: parses and runs commands read by the command reader.
#pragma once

// Parses and runs one command; returns 0.
int yyparse_one();
// Parses commands for ever; every session ends inside an action (dologout).
[[noreturn]] int yyparse();
void kv_syslog_error(const char *text);
