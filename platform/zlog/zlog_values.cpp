// Levels and the value syntax of the configuration: names, quoted texts,
// sizes such as 2MB, octal file modes and rotation fields.
#include <cctype>

#include "zlog_internal.h"

namespace zlog_internal {

namespace {

struct level_row {
    int value;
    const char *upper;
    const char *lower;
};

constexpr level_row k_levels[] = {
    {20, "DEBUG", "debug"},   {40, "INFO", "info"},   {60, "NOTICE", "notice"},
    {80, "WARN", "warn"},     {100, "ERROR", "error"}, {120, "FATAL", "fatal"},
    {-1, "UNKNOWN", "unknown"},
};

// Scans until the value matches or the -1 row is reached, so the reference is valid for any level:
// 40 gives INFO, while 50 matches nothing and gives UNKNOWN. The -1 row must therefore stay last
// in the table.
const level_row &level_row_of(int level)
{
    const level_row *row = k_levels;
    while (row->value != -1 && row->value != level) {
        ++row;
    }
    return *row;
}

}  // namespace

const char *level_upper(int level)
{
    return level_row_of(level).upper;
}

const char *level_lower(int level)
{
    return level_row_of(level).lower;
}

// Stops before the -1 row, so the text "unknown" gets -1 just like a name that is not in the
// table.
int level_from_name(std::string_view name)
{
    for (const level_row *row = k_levels; row->value != -1; ++row) {
        if (equals_nocase(name, row->upper)) {
            return row->value;
        }
    }
    return -1;
}

bool level_takes(const rule &r, int level)
{
    switch (r.op) {
    case selector_op::all: return true;
    case selector_op::at_least: return level >= r.level;
    case selector_op::only: return level == r.level;
    case selector_op::all_but: return level != r.level;
    }
    // Reached only if op holds none of the four values above; such a rule takes no level.
    return false;
}

// Returns a narrower view of the same characters, so the caller's text must outlive it; blank text
// gives an empty view.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

bool equals_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_identifier(std::string_view s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

bool unquote(std::string_view value, std::string *out)
{
    // The size check stops a lone quote from serving as both ends. Inner quotes are kept as they
    // are, and two quotes alone give an empty text.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
        return false;
    }
    out->assign(value.substr(1, value.size() - 2));
    return true;
}

bool parse_digits(std::string_view s, unsigned long long limit, unsigned long long *out)
{
    if (s.empty()) {
        return false;
    }
    unsigned long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit stops a long number before it can wrap, as long as limit * 10
        // + 9 fits the type. With limit 100000, "100001" is refused at its sixth digit.
        if (value > limit) {
            return false;
        }
    }
    *out = value;
    return true;
}

// Powers of 1024; the number itself is capped at 1M so that no product overflows.
bool parse_size(std::string_view s, unsigned long long *out)
{
    s = trim(s);
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
        ++digits;
    }
    // The second trim allows a gap before the unit: "10 MB" splits into 10 and MB.
    std::string_view unit = trim(s.substr(digits));
    unsigned long long factor = 1;
    if (unit.empty() || equals_nocase(unit, "b")) {
        factor = 1;
    } else if (equals_nocase(unit, "k") || equals_nocase(unit, "kb")) {
        factor = 1ULL << 10;
    } else if (equals_nocase(unit, "m") || equals_nocase(unit, "mb")) {
        factor = 1ULL << 20;
    } else if (equals_nocase(unit, "g") || equals_nocase(unit, "gb")) {
        factor = 1ULL << 30;
    } else {
        return false;
    }
    unsigned long long value = 0;
    if (!parse_digits(s.substr(0, digits), 1ULL << 20, &value)) {
        return false;
    }
    *out = value * factor;
    return true;
}

bool parse_perms(std::string_view s, mode_t *out)
{
    if (s.empty() || s.size() > 4) {
        return false;
    }
    // Each octal digit multiplies the total by 8 first: "644" goes 6, 52, 420. Four digits reach
    // at most 4095.
    mode_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '7') {
            return false;
        }
        value = static_cast<mode_t>(value * 8 + static_cast<mode_t>(c - '0'));
    }
    *out = value;
    return true;
}

// "30D" keeps thirty days; "10MB * 5" rotates past 10MB keeping five; "10MB" keeps all.
bool parse_rotation(std::string_view s, rotation *out)
{
    unsigned long long value = 0;
    // The day form is tried first, since parse_size knows no D unit and would refuse it.
    if (s.size() >= 2 && (s.back() == 'D' || s.back() == 'd')) {
        if (!parse_digits(s.substr(0, s.size() - 1), 100000, &value) || value == 0) {
            return false;
        }
        out->keep_days = static_cast<int>(value);
        return true;
    }
    size_t star = s.find('*');
    // Without a star, find gives npos and substr takes the whole text. "10MB * 5" hands over "10MB
    // ", whose last space parse_size trims, and gives 10485760.
    if (!parse_size(s.substr(0, star), &value) || value == 0) {
        return false;
    }
    out->max_size = static_cast<off_t>(value);
    if (star != std::string_view::npos) {
        unsigned long long count = 0;
        // A count of 0 passes, unlike a zero size or zero days. max_size is already stored here,
        // so out may be partly filled when this returns false.
        if (!parse_digits(trim(s.substr(star + 1)), 100000, &count)) {
            return false;
        }
        out->keep_count = static_cast<int>(count);
    }
    return true;
}

}  // namespace zlog_internal
