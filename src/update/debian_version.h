// Versions as dpkg and apt order them, so that the controller's idea of an
// upgrade or a downgrade is the package manager's.
#pragma once

#include <string_view>

// What dpkg --validate-version accepts without a warning: an optional epoch
// ("digits:"), an upstream part that starts with a digit and holds letters,
// digits and ".+~-:", an optional revision after the last '-' holding letters,
// digits and ".+~". No white space anywhere.
bool debian_version_valid(std::string_view version);

// Below 0, 0 or above 0 as a sorts before, with or after b (dpkg --compare-versions
// lt / eq / gt). Both must be valid.
int debian_version_compare(std::string_view a, std::string_view b);
