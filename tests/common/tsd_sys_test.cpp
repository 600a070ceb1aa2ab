#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/common/app_instance.h"
#include "tavrin/common/apr_pool.h"
#include "tavrin/common/sys.h"
#include "tavrin/common/tsd.h"

namespace {

std::vector<void*> g_destroyed;
void recordDestroyed(void* value) { g_destroyed.push_back(value); }

} // namespace

TEST(Tsd, GetKeepsErrnoAndReturnsNullWhenNeverSet) {
  unsigned int key = 0;
  ASSERT_EQ(tsd_key_create(&key, nullptr), 0);
  errno = ENOTSOCK;
  EXPECT_EQ(tsd_getspecific(key), nullptr);
  EXPECT_EQ(errno, ENOTSOCK);

  int value = 0;
  ASSERT_EQ(tsd_setspecific(key, &value), 0);
  errno = EPIPE;
  EXPECT_EQ(tsd_getspecific(key), &value);
  EXPECT_EQ(errno, EPIPE);
  void* seenByOther = &value;
  std::thread([&] { seenByOther = tsd_getspecific(key); }).join();
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_EQ(tsd_key_delete(key), 0);
}

TEST(Tsd, DestructorRunsAtThreadExitForNonNullValuesOnly) {
  unsigned int key = 0;
  ASSERT_EQ(tsd_key_create(&key, recordDestroyed), 0);
  g_destroyed.clear();
  int a = 1;
  std::thread([&] { tsd_setspecific(key, &a); }).join();
  std::thread([&] { /* never sets a value */ }).join();
  ASSERT_EQ(g_destroyed.size(), 1u);
  EXPECT_EQ(g_destroyed[0], &a);
  EXPECT_EQ(tsd_key_delete(key), 0);
}

void announce(void* value) {
  std::fprintf(stderr, "destroyed %s\n", static_cast<const char*>(value));
}

TEST(TsdDeathTest, DestructorRunsForTheThreadThatEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsigned int key = 0;
        tsd_key_create(&key, announce);
        tsd_setspecific(key, const_cast<char*>("main"));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "destroyed main");
}

TEST(Sys, WriteToStderrWritesInPiecesOfEighty) {
  // A datagram socket keeps each write a record of its own, so the reads
  // below see the sizes of the writes.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(pair[0], STDERR_FILENO);
  const std::string text(170, 'x');
  WriteToStderr(text.data(), static_cast<int>(text.size()));
  WriteToStderr(text.data(), 0);
  WriteToStderr(text.data(), -5);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(pair[0]);

  std::vector<ssize_t> sizes;
  char buffer[256];
  ssize_t n;
  while ((n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    sizes.push_back(n);
  }
  close(pair[1]);
  EXPECT_EQ(sizes, (std::vector<ssize_t>{80, 80, 10}));
}

TEST(Sys, PageSizeAndBreak) {
  EXPECT_EQ(Tavrin::getpagesize(), static_cast<int>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(Tavrin::__sbrk(4096), nullptr);
  // The C library's own getpagesize stays the one the process sees.
  EXPECT_EQ(::getpagesize(), static_cast<int>(sysconf(_SC_PAGESIZE)));
}

TEST(AppInstance, OneInstanceWithOneRootPool) {
  Tavrin::AppInstance* first = Tavrin::AppInstance::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, Tavrin::AppInstance::instance());
  ASSERT_NE(first->getRootPool(), nullptr);
  apr_pool_t* seen = nullptr;
  std::thread([&] { seen = Tavrin::AppInstance::instance()->getRootPool(); }).join();
  EXPECT_EQ(seen, first->getRootPool());
}

TEST(AprPool, ChildOfRootWithCacheLimit) {
  Tavrin::AprPool pool;
  EXPECT_EQ(pool.cacheSize(), 1048576u);
  ASSERT_NE(pool.guts(), nullptr);
  EXPECT_EQ(apr_pool_parent_get(pool.guts()), Tavrin::AppInstance::instance()->getRootPool());
  Tavrin::AprPool small(4096);
  EXPECT_EQ(small.cacheSize(), 4096u);
  small.setCacheSize(8192);
  EXPECT_EQ(small.cacheSize(), 4096u); // the stored value stays

  char* p = static_cast<char*>(pool.alloc(64));
  ASSERT_NE(p, nullptr);
  p[63] = 1;
  pool.clear();
  char* q = static_cast<char*>(pool.alloc(128));
  ASSERT_NE(q, nullptr);
  q[127] = 2;
}
