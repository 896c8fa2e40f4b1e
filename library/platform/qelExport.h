// QEL_EXPORT marks what the shared library exports: the library is built with hidden visibility,
// so a class or function without it stays inside libqel.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QEL_EXPORT __attribute__((visibility("default")))
#else
#define QEL_EXPORT
#endif
