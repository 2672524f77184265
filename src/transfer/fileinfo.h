// SIZE and MDTM: what the client may learn about one file without a data
// connection, under the same path rules as a download.
#pragma once
#include <string>

// SIZE: the file's size as it would be sent in the current transfer type
// (ASCII counts the carriage returns a download adds). 0 answered 213, 1
// refused or failed (the client has had its reply).
int size_command(const std::string &path, int type);
// MDTM: the file's modification time in UTC. 0 answered 213, 1 otherwise.
int mdtm_command(const std::string &path);
