// The services each platform implements on its own: waiting on an address,
// the environment, the per-thread seed, error texts and the pool's abort.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pool/address_wait.hpp"
#include "pool/environment.hpp"
#include "pool/messages.hpp"
#include "runtime/os_error.hpp"
#include "runtime/thread_seed.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Waits up to ten seconds for `done` to reach `count`; a wake-up that never
// comes leaves its waiters blocked for good, so the process ends there.
void expect_within_deadline(const std::atomic<int>& done, int count, const char* what) {
    // Polls every millisecond rather than blocking, since there is nothing to join on while
    // waiters may still be stuck.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done.load() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Returning would reach the joins in the caller and hang on the waiters that never woke. _Exit
    // ends the process at once, without destructors or atexit handlers.
    if (done.load() < count) {
        std::fprintf(stderr, "%s: %d of %d waiters woke\n", what, done.load(), count);
        // _Exit flushes no stdio buffers, so the message is flushed first.
        std::fflush(stderr);
        std::_Exit(1);
    }
}

// Blocks on `word` until it is no longer 0, as the pool's creation does.
void wait_until_set(std::atomic<std::uint32_t>& word, std::atomic<int>& done) {
    while (word.load() == 0) pool::wait_on_address(word, 0);
    // Counted only once the loop has seen a nonzero word, so a return of wait_on_address while the
    // word is still 0 goes back into the wait instead of passing the test.
    done.fetch_add(1);
}

TEST(AddressWait, ReturnsAtOnceWhenTheWordDiffers) {
    std::atomic<std::uint32_t> word{7};
    // The word holds 7, not the expected 6, so the call must return with no waker; a hang here is
    // the failure.
    pool::wait_on_address(word, 6);
    SUCCEED();
}

TEST(AddressWait, WakeAllReachesEveryWaiter) {
    std::atomic<std::uint32_t> word{0};
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 64; ++i) waiters.emplace_back([&] { wait_until_set(word, done); });
    // Waiters that arrive after the store see 1 and never wait, so they pass either way; only the
    // ones already asleep test the wake.
    std::this_thread::sleep_for(50ms);  // most of them asleep by now
    // Storing before waking means a woken waiter finds 1 and leaves its loop. In the other order
    // it could find 0 and sleep again with no second wake.
    word.store(1);
    pool::wake_all_waiters(word);
    expect_within_deadline(done, 64, "wake_all_waiters");
    for (std::thread& waiter : waiters) waiter.join();
}

TEST(AddressWait, WakeOneReachesAWaiter) {
    std::atomic<std::uint32_t> word{0};
    std::atomic<int> done{0};
    std::thread waiter([&] { wait_until_set(word, done); });
    std::this_thread::sleep_for(50ms);
    word.store(1);
    pool::wake_one_waiter(word);
    expect_within_deadline(done, 1, "wake_one_waiter");
    waiter.join();
}

#if defined(_WIN32)
using NativeChar = wchar_t;
void set_environment(const wchar_t* name, const wchar_t* value) {
    SetEnvironmentVariableW(name, value);
}
#define KIV_NAME(text) L##text
#else
using NativeChar = char;
void set_environment(const char* name, const char* value) {
    // A null value removes the variable, which the unset case and the cleanup after each case rely
    // on.
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}
#define KIV_NAME(text) text
#endif

struct EnvironmentCase {
    const char* what;
    const NativeChar* value;  // nullptr: unset
    // expected is UTF-8 even on Windows, where value is UTF-16, so the full-width case checks the
    // conversion.
    const char* expected;     // nullptr: reads as unset
};

class ReadEnvironment : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(ReadEnvironment, GivesTheValueAsUtf8) {
    set_environment(KIV_NAME("KIV_TEST_VARIABLE"), GetParam().value);
    const char* read = pool::read_environment("KIV_TEST_VARIABLE");
    if (GetParam().expected == nullptr) {
        EXPECT_EQ(read, nullptr);
    } else {
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read), GetParam().expected);
    }
    // Removed afterwards so later cases start with the variable unset.
    set_environment(KIV_NAME("KIV_TEST_VARIABLE"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadEnvironment,
    testing::Values(
        EnvironmentCase{"unset", nullptr, nullptr}, EnvironmentCase{"empty", KIV_NAME(""), ""},
        EnvironmentCase{"number", KIV_NAME("+3"), "+3"},
        // Longer than a first guess at the size.
        EnvironmentCase{"long", KIV_NAME("12345678901234567890123456789012345678901234567890"),
                        "12345678901234567890123456789012345678901234567890"},
        EnvironmentCase{"full-width three", KIV_NAME("\uff13"), "\xef\xbc\x93"}),
    [](const auto& info) {
        // Test names take only letters, digits and underscores, so "full-width three" becomes
        // full_width_three.
        std::string name = info.param.what;
        for (char& c : name) c = c == ' ' || c == '-' ? '_' : c;
        return name;
    });

TEST(ThreadRandomSeed, IsFixedPerThreadAndDiffersBetweenThreads) {
    const std::uint64_t mine = thread_random_seed();
    EXPECT_NE(mine, 0u);
    // A second call on the same thread must return the same value.
    EXPECT_EQ(thread_random_seed(), mine);
    std::uint64_t other = 0;
    // The join comes before `other` is read, so the write is seen.
    std::thread([&] { other = thread_random_seed(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

struct ErrorCase {
    int code;
    const char* kind;
};

class OsError : public testing::TestWithParam<ErrorCase> {};

// The kind doubles as the test name, so each kind appears once per table.
std::string kind_name(const testing::TestParamInfo<ErrorCase>& info) { return info.param.kind; }

TEST_P(OsError, NamesTheKindAndTheSystemsTextOnOneLine) {
    EXPECT_EQ(os_error_kind(GetParam().code), GetParam().kind);
    const std::string text = os_error_text(GetParam().code);
    EXPECT_FALSE(text.empty());
    // The text must fit on one line with no trailing space, so that it can sit inside a longer
    // failure message.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Table, OsError,
                         testing::Values(ErrorCase{ERROR_NOT_ENOUGH_MEMORY, "OutOfMemory"},
                                         ErrorCase{ERROR_ACCESS_DENIED, "PermissionDenied"},
                                         ErrorCase{ERROR_INVALID_PARAMETER, "InvalidInput"},
                                         ErrorCase{ERROR_NOT_SUPPORTED, "Unsupported"},
                                         ErrorCase{ERROR_FILE_NOT_FOUND, "Uncategorized"}),
                         kind_name);
#else
// ENOENT stands for codes that map to no named kind.
INSTANTIATE_TEST_SUITE_P(Table, OsError,
                         testing::Values(ErrorCase{EAGAIN, "WouldBlock"},
                                         ErrorCase{ENOMEM, "OutOfMemory"},
                                         ErrorCase{EPERM, "PermissionDenied"},
                                         ErrorCase{EINVAL, "InvalidInput"},
                                         ErrorCase{ENOSYS, "Unsupported"},
                                         ErrorCase{ENOENT, "Uncategorized"}),
                         kind_name);
#endif

TEST(PoolAbort, WritesTheAbortLineAndEndsTheProcessAbnormally) {
    // The pool's abort must write this line and end the process; returning or throwing fails the
    // test.
    EXPECT_DEATH(pool::abort_broken_pool(), "Rayon: detected unexpected panic; aborting");
}

}  // namespace
}  // namespace kiv
