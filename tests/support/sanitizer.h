// Test helper: whether this build runs under AddressSanitizer, whose runs are slower and hold
// shadow memory besides, so that end-to-end tests give them time limits and memory bounds of
// their own.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
    #define TEST_SUPPORT_UNDER_ASAN 1
#elif defined(__has_feature)
    #if __has_feature(address_sanitizer)
        #define TEST_SUPPORT_UNDER_ASAN 1
    #endif
#endif
#ifndef TEST_SUPPORT_UNDER_ASAN
    #define TEST_SUPPORT_UNDER_ASAN 0
#endif

namespace test_support {

constexpr bool kUnderAsan = TEST_SUPPORT_UNDER_ASAN != 0;

} // namespace test_support
