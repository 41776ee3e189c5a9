// Which sanitizer a test program is built with, the same under g++ (which
// defines __SANITIZE_*__) and clang (which answers __has_feature): tests
// that must take another path or a smaller default size under one ask
// these.
#ifndef TESTS_SUPPORT_SANITIZERS_H
#define TESTS_SUPPORT_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define CV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define CV_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CV_TEST_TSAN 1
#endif
#endif

#endif
