// RefcntPointer::reset loads the library by its own path. This test runs a
// second copy of this program in which libtavrin comes from a temporary
// folder that is not on the loader's search path (preloaded by its absolute
// path), and lets it check that reset loads exactly that file.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/counting_allocator.h"
#include "tavrin/buffer/i_holder.h"
#include "tavrin/readers/frame_descriptor.h"

extern char** environ;

namespace {

const char kChildVariable[] = "TAVRIN_OWN_LOAD_CHILD";

// The child's checks; 0 when all pass. `copy` is the path of the copied
// library the child was started with.
int ownLoadChild(const char* copy) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&CreateHolder), &info) == 0 ||
      std::strcmp(info.dli_fname, copy) != 0) {
    std::printf("own-load: the library in use is not the copy %s\n", copy);
    return 1;
  }
  tavrin_test::CountingAllocator allocator;
  {
    Tavrin::FrameDescriptor frame;
    frame.data.reset(allocator.alloc(64), &allocator);
    if (frame.data.holder == nullptr || frame.data.module == nullptr) {
      std::printf("own-load: reset made no holder (%s)\n", dlerror());
      return 1;
    }
    void* handle = dlopen(copy, RTLD_NOW | RTLD_NOLOAD);
    const bool same = handle == frame.data.module;
    if (handle != nullptr) {
      dlclose(handle);
    }
    if (!same) {
      std::printf("own-load: reset loaded another file than %s\n", copy);
      return 1;
    }
    { const Tavrin::FrameDescriptor copyOfFrame(frame); }
    if (allocator.frees() != 0) {
      std::printf("own-load: bytes returned while a record holds them\n");
      return 1;
    }
  }
  if (allocator.frees() != 1 || allocator.badFrees() != 0) {
    std::printf("own-load: %d frees after the last record, expected 1\n", allocator.frees());
    return 1;
  }
  std::printf("own-load: ok\n");
  return 0;
}

// Runs the child's checks instead of the tests when this program is the
// child (before main: gtest is not involved).
int runChildIfAsked() {
  const char* copy = std::getenv(kChildVariable);
  if (copy == nullptr) {
    return 0;
  }
  const int status = ownLoadChild(copy);
  std::fflush(nullptr);
  std::exit(status);
}

const int s_child = runChildIfAsked();

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

TEST(RefcntPointer, LoadsTheLibraryByItsOwnPathFromAnyFolder) {
  ASSERT_EQ(s_child, 0);
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&CreateHolder), &info), 0);
  char library[PATH_MAX];
  ASSERT_NE(realpath(info.dli_fname, library), nullptr);
  char self[PATH_MAX];
  const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(selfLength, 0);
  self[selfLength] = '\0';

  char folderTemplate[] = "/tmp/tavrin-own-load-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  const std::string copy = folder + "/libtavrin.so";
  const std::string output = folder + "/output.txt";
  {
    std::ofstream out(copy, std::ios::binary);
    out << std::ifstream(library, std::ios::binary).rdbuf();
    ASSERT_TRUE(out.good());
  }

  std::vector<std::string> variables;
  std::string asanOptions = "verify_asan_link_order=0"; // the copy is preloaded before the runtime
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (variable.rfind("ASAN_OPTIONS=", 0) == 0) {
      asanOptions = variable.substr(13) + ":" + asanOptions;
    } else if (variable.rfind("LD_PRELOAD=", 0) != 0 &&
               variable.rfind("LD_LIBRARY_PATH=", 0) != 0 &&
               variable.rfind(kChildVariable, 0) != 0) {
      variables.push_back(variable);
    }
  }
  variables.push_back("ASAN_OPTIONS=" + asanOptions);
  variables.push_back("LD_PRELOAD=" + copy);
  variables.push_back(std::string(kChildVariable) + "=" + copy);
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    envp.push_back(&variable[0]);
  }
  envp.push_back(nullptr);
  std::string program = self;
  std::string filter = "--gtest_filter=-*"; // never reached: the child exits before main
  char* argv[] = {&program[0], &filter[0], nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  const std::string text = readFile(output);
  std::remove(output.c_str());
  std::remove(copy.c_str());
  rmdir(folder.c_str());

  ASSERT_EQ(done, child) << "the child did not end within 60 s:\n" << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("own-load: ok\n"), std::string::npos) << text;
}
