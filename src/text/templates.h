// Site text files shown in replies: the text engine with its variants, line
// commands, cookies and colour codes.
#pragma once

// Shows the text file at path as continuation lines of the reply code
// (without flushing; the caller sends the final line). Returns the number of
// lines shown, 0 when nothing could be shown.
int show_text(int code, const char *path);
