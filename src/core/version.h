// The controller's version, fixed at build time (cmake/version.cmake):
// the project version and the commit, e.g. "1.1.0+git20261221.e3050d4".
#pragma once

const char *car_version(void);
