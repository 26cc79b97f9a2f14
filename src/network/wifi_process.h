// Reading the output of the Wi-Fi tools: the first line of a fixed command, and
// nmcli's terse output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// nmcli's terse output (-t) separates fields by ':' and escapes a ':' or '\'
// inside a value with a backslash. Splits the line at its first unescaped ':':
// the part before it, unescaped, into `first`, everything after it unchanged into
// `rest`. False when there is no unescaped ':'.
bool nmcli_terse_split(std::string_view line, std::string *first, std::string *rest);
// Removes the escaping backslashes of one terse value.
std::string nmcli_terse_unescape(std::string_view value);

// The first output line of a fixed command (no outside values in it) without its
// line feed; buffer unchanged when it printed nothing; null when it could not start.
char *get_command_output(const char *cmd, char *buffer, std::size_t size);
