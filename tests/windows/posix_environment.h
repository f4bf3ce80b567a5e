// setenv() and unsetenv() for the tests on Windows, on the C runtime's own
// call. Windows keeps no empty values: one set empty here reads back as unset,
// and the tests that set one expect the same answer for both.
#pragma once

#ifdef _WIN32
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite == 0 && getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif
