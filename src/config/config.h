// The site configuration: keyword lines in file order, with include and
// ifip blocks, and the template line cache of text files.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

struct config_entry {
    std::string keyword;              // at most 20 characters
    std::vector<std::string> args;    // at most 49
    // Where the line was written (for reports on the configuration).
    std::string file;
    int line = 0;
    bool args_cut = false;            // more than 49 arguments were written
    // Argument i, or nullptr when the line has fewer.
    const char *arg(size_t i) const { return i < args.size() ? args[i].c_str() : nullptr; }
    size_t argc() const { return args.size(); }
};

struct template_line {
    std::string name;   // at most 19 characters
    std::string text;   // at most 254 characters
};

struct kv_config_state {
    std::string client_address;       // matched by ifip patterns
    std::vector<config_entry> entries;
    std::vector<template_line> templates;
    int include_depth = 0;
    // (device, inode) of every file being read, outermost first: an include
    // of one of them would never end.
    std::vector<std::pair<dev_t, ino_t>> include_stack;
    // Set by the configuration checker: every line is kept whatever the
    // client address, and the include, ifip, elseip and endifip lines are
    // kept as entries too, so each line of every file can be checked.
    bool keep_every_line = false;
};
extern kv_config_state g_config;

// Reads path and appends its entries; 1 on success, 0 when unreadable.
int parseline(const std::string &path);
// Next entry with keyword after cursor (first when cursor is null).
const config_entry *config_next(std::string_view keyword, const config_entry *&cursor);

// Every line of one keyword in file order, for range-for:
//   for (const config_entry *e : config_lines("msgpath")) ...
// Walks config_next; a loop that stops at the first short line breaks out.
class config_lines {
public:
    explicit config_lines(std::string_view keyword) : keyword_(keyword) {}
    class iterator {
    public:
        iterator(std::string_view keyword, const config_entry *first) : keyword_(keyword), cur_(first) {}
        const config_entry *operator*() const { return cur_; }
        iterator &operator++()
        {
            cur_ = config_next(keyword_, cur_);
            return *this;
        }
        bool operator!=(const iterator &o) const { return cur_ != o.cur_; }

    private:
        std::string_view keyword_;
        const config_entry *cur_;
    };
    iterator begin() const
    {
        const config_entry *cur = nullptr;
        return iterator(keyword_, config_next(keyword_, cur));
    }
    iterator end() const { return iterator(keyword_, nullptr); }

private:
    std::string_view keyword_;
};
// First argument of the first entry, or def (nullopt when def is null).
std::optional<std::string> config_string(std::string_view keyword, const char *def);
long config_int(std::string_view keyword, long def);
void free_config();
// Loads "<data>/text/<name>" into the template cache; true when lines came.
bool readcookies(const std::string &name);
const template_line *template_next(std::string_view name, const template_line *&cursor);
