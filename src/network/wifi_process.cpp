/*
 * Turns the text printed by command-line tools into plain values: two functions cut and unescape a
 * terse nmcli line, and a third runs a shell command and keeps its first output line.
 */
#include "network/wifi_process.h"

#include <cstdio>
#include <cstring>

#include "core/child_process.h"

// With a\:b:70 the escaped colon is stepped over, so first becomes a:b and rest 70; rest keeps its
// escapes for a further split or unescape.
bool nmcli_terse_split(std::string_view line, std::string *first, std::string *rest)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;  // the escaped character is part of the value
        } else if (line[i] == ':') {
            *first = nmcli_terse_unescape(line.substr(0, i));
            *rest = std::string(line.substr(i + 1));
            return true;
        }
    }
    return false;
}

std::string nmcli_terse_unescape(std::string_view value)
{
    std::string plain;
    plain.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end escapes nothing and is kept.
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        plain.push_back(value[i]);
    }
    return plain;
}

char *get_command_output(const char *cmd, char *buffer, std::size_t size)
{
    if (cmd == nullptr || buffer == nullptr || size == 0) {
        return nullptr;
    }
    // A fixed command text without outside values: the system's shell may read it.
    child_process child({"/bin/sh", "-c", cmd}, child_output::capture_stdout);
    if (child.output() == nullptr) {
        return nullptr;
    }
    // A line longer than size - 1 bytes is cut there.
    if (std::fgets(buffer, static_cast<int>(size), child.output()) != nullptr) {
        buffer[std::strcspn(buffer, "\n")] = '\0';
    }
    return buffer;
}
