// The strings-file records the server sends and the kinds of the values
// passed with each (d integer, f real, s text), in argument order. This is
// the reference for callers of string_reply and for the default catalogue.
#pragma once
#include <cstddef>

struct kv_string_use {
    int number;
    const char *kinds;
};

extern const kv_string_use kv_string_uses[];
extern const size_t kv_string_uses_count;

// Kinds of record number, or nullptr when the server never sends it.
const char *kv_string_kinds(int number);
