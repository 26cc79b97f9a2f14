// The controller's version, fixed at build time (cmake/version.cmake): the
// project version, the commit's count and hash, e.g. "1.1.0+git1234.e3050d4"
// ("~dirty" after it for a tree with changes not committed).
#pragma once

const char *car_version(void);
