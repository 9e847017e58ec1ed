// The few POSIX file calls the tests make, on Windows: what exists there
// maps onto its own call; links and pipes fail with ENOSYS, and the tests
// that need them say that they do not apply.
#pragma once

#if defined(_WIN32)
#include <cerrno>
#include <direct.h>
#include <sys/stat.h>

inline int mkdir(const char* path, int) {
    return ::_mkdir(path);
}
inline int lstat(const char* path, struct stat* st) {
    return ::stat(path, st);
}
inline int symlink(const char*, const char*) {
    errno = ENOSYS;
    return -1;
}
inline int mkfifo(const char*, int) {
    errno = ENOSYS;
    return -1;
}
#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif

// In a test body: says why the test does not apply on Windows, and ends it.
#define OPC_SKIP_ON_WINDOWS(why) GTEST_SKIP() << "does not apply on Windows: " << why
#else
#define OPC_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif
