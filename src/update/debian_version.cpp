#include "update/debian_version.h"

#include <climits>
#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
bool is_one_of(char c, const char *set) { return c != '\0' && std::strchr(set, c) != nullptr; }

struct parts {
    long long epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

parts split(std::string_view version)
{
    parts p;
    if (const std::size_t colon = version.find(':'); colon != std::string_view::npos) {
        for (char c : version.substr(0, colon)) {
            p.epoch = p.epoch * 10 + (c - '0');
        }
        version.remove_prefix(colon + 1);
    }
    if (const std::size_t dash = version.rfind('-'); dash != std::string_view::npos) {
        p.revision = version.substr(dash + 1);
        version = version.substr(0, dash);
    }
    p.upstream = version;
    return p;
}

// dpkg's weight of a character in the non-digit runs: '~' before everything,
// even the end of the text; letters before the other signs.
int order(char c)
{
    if (is_digit(c)) {
        return 0;
    }
    if (is_alpha(c)) {
        return static_cast<unsigned char>(c);
    }
    if (c == '~') {
        return -1;
    }
    if (c != '\0') {
        return static_cast<unsigned char>(c) + 256;
    }
    return 0;
}

// dpkg's verrevcmp: alternate runs of non-digits (compared by order) and of
// digits (compared as numbers, leading zeros ignored).
int compare_part(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    auto at = [](std::string_view s, std::size_t k) { return k < s.size() ? s[k] : '\0'; };
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
            const int ac = order(at(a, i));
            const int bc = order(at(b, j));
            if (ac != bc) {
                return ac - bc;
            }
            ++i;
            ++j;
        }
        while (at(a, i) == '0') {
            ++i;
        }
        while (at(b, j) == '0') {
            ++j;
        }
        int first_diff = 0;
        while (is_digit(at(a, i)) && is_digit(at(b, j))) {
            if (first_diff == 0) {
                first_diff = at(a, i) - at(b, j);
            }
            ++i;
            ++j;
        }
        if (is_digit(at(a, i))) {
            return 1;
        }
        if (is_digit(at(b, j))) {
            return -1;
        }
        if (first_diff != 0) {
            return first_diff;
        }
    }
    return 0;
}

}  // namespace

bool debian_version_valid(std::string_view version)
{
    if (version.empty()) {
        return false;
    }
    if (const std::size_t colon = version.find(':'); colon != std::string_view::npos) {
        const std::string_view epoch = version.substr(0, colon);
        if (epoch.empty()) {
            return false;
        }
        long long value = 0;
        for (char c : epoch) {
            if (!is_digit(c)) {
                return false;
            }
            value = value * 10 + (c - '0');
            if (value > INT_MAX) {
                return false;
            }
        }
        version.remove_prefix(colon + 1);
    }
    std::string_view upstream = version;
    if (const std::size_t dash = version.rfind('-'); dash != std::string_view::npos) {
        const std::string_view revision = version.substr(dash + 1);
        if (revision.empty()) {
            return false;
        }
        for (char c : revision) {
            if (!is_alnum(c) && !is_one_of(c, ".+~")) {
                return false;
            }
        }
        upstream = version.substr(0, dash);
    }
    if (upstream.empty() || !is_digit(upstream.front())) {
        return false;
    }
    for (char c : upstream) {
        if (!is_alnum(c) && !is_one_of(c, ".-+~:")) {
            return false;
        }
    }
    return true;
}

int debian_version_compare(std::string_view a, std::string_view b)
{
    const parts pa = split(a);
    const parts pb = split(b);
    if (pa.epoch != pb.epoch) {
        return pa.epoch < pb.epoch ? -1 : 1;
    }
    if (const int rc = compare_part(pa.upstream, pb.upstream); rc != 0) {
        return rc;
    }
    return compare_part(pa.revision, pb.revision);
}
