// Many processes opening, writing and closing the registry and one spool at
// the same moment: each open must wait out a concurrent opener or closer
// (schema set-up, WAL recovery, the checkpoint and WAL reset of the last
// closer) instead of failing with "database is locked".
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road/registry.hpp"
#include "road/spool.hpp"
#include "support/scoped_home.hpp"

namespace vesk {
namespace {

constexpr int kProcesses = 12;
constexpr int kRounds = 25;

// Runs `body` in kProcesses children started together; each returns the
// number of failed operations as its exit status (capped).
template <class Body>
int failures_across_processes(Body body) {
  int go[2];
  if (::pipe(go) != 0) return -1;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)!::read(go[0], &byte, 1);  // released together, when the parent closes its end
      int failed = 0;
      for (int round = 0; round < kRounds; ++round) failed += body(i, round) ? 0 : 1;
      ::_exit(failed > 100 ? 100 : failed);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      ++failed;
      continue;
    }
    failed += WEXITSTATUS(status);
  }
  return failed;
}

TEST(SqliteOpenRace, RegistryOpenRegisterCloseFromManyProcesses) {
  for (int attempt = 0; attempt < 4; ++attempt) {  // each attempt starts from a fresh registry
    test::ScopedHome home;
    const auto dir = home.path();
    const int failed = failures_across_processes([&](int proc, int round) {
      const std::string id = "p" + std::to_string(proc);
      auto address = registry::parse_socket_address("127.0.0.1:" + std::to_string(40000 + proc));
      if (!address) return false;
      if (round % 2 == 0) {
        auto st = registry::register_address(id, *address, dir);
        if (!st) fprintf(stderr, "register: %s\n", st.error().message.c_str());
        return st.ok();
      }
      auto rows = registry::list_rows(dir);
      if (!rows) fprintf(stderr, "list: %s\n", rows.error().message.c_str());
      return rows.ok();
    });
    ASSERT_EQ(failed, 0);
  }
}

TEST(SqliteOpenRace, SpoolOpenWriteCloseFromManyProcesses) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    test::ScopedHome base;
    const int failed = failures_across_processes([&](int proc, int round) {
      if (round % 2 == 0) {
        auto st = spool::spool_message("perch", "p" + std::to_string(proc), "hi", base.path());
        if (!st) fprintf(stderr, "spool: %s\n", st.error().message.c_str());
        return st.ok();
      }
      auto n = spool::pending_count("perch", base.path());
      if (!n) fprintf(stderr, "count: %s\n", n.error().message.c_str());
      return n.ok();
    });
    ASSERT_EQ(failed, 0);
  }
}

}  // namespace
}  // namespace vesk
