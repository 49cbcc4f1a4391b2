// Checks the test rig itself: each flavour is built with the sanitizer it names and that
// sanitizer stops the program on its fault, and tests run in their own source folder.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <filesystem>
#include <string>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RV_RIG_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define RV_RIG_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RV_RIG_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define RV_RIG_TSAN 1
#endif

#ifdef RV_RIG_ASAN
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#ifdef RV_RIG_TSAN
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif

const std::string kFlavour = RV_FLAVOUR;

}  // namespace

TEST(Rig, TheCompilerBuiltTheConfiguredFlavour) {
  EXPECT_EQ(kAsan, kFlavour == "address") << "flavour \"" << kFlavour << "\"";
  EXPECT_EQ(kTsan, kFlavour == "thread") << "flavour \"" << kFlavour << "\"";
}

TEST(Rig, TheAddressFlavourStopsOnAHeapOverflowAndAnOverflowingInt) {
  if (kFlavour != "address") GTEST_SKIP() << "only the address flavour checks its sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        volatile size_t past = 4;  // not a constant: the compiler must not see the overflow
        volatile char* p = new char[4];
        p[past] = 1;
        delete[] p;
      },
      "heap-buffer-overflow|insufficient space");  // ASan or UBSan, whichever sees it first
  EXPECT_DEATH(
      {
        volatile int big = INT_MAX;
        volatile int sum = big + 1;
        (void)sum;
      },
      "signed integer overflow");
}

TEST(Rig, RunsInItsOwnSourceFolder) {
  EXPECT_TRUE(std::filesystem::exists("rig_test.cpp")) << std::filesystem::current_path();
}
