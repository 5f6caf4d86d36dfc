// The argument and environment vectors of a program a test forks and runs, made before
// the fork, on the thread that forks. The child of a process with threads may only call
// what is safe after a fork: another thread may hold the allocator's lock at that
// moment, and the sanitizers' allocator is not reset in the child, so a child that
// allocates (a vector, a string, setenv) can wait for that lock for ever.
#pragma once
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/end_with_parent.h"

class ExecArgs {
 public:
  // Each of `env` in turn sets a variable of this process's environment, as setenv would.
  explicit ExecArgs(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {})
      : args_(std::move(args)) {
    for (char** e = environ; *e; ++e) env_.push_back(*e);
    for (const auto& [k, v] : env) {
      const std::string key = k + "=";
      std::erase_if(env_, [&](const std::string& entry) { return entry.compare(0, key.size(), key) == 0; });
      env_.push_back(key + v);
    }
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  // In the child: runs the program (the first argument: a path, or a name looked up on
  // PATH), which ends when the test does, or ends the child with 127.
  [[noreturn]] void Exec() const {
    bound_.InChild();
    ::execvpe(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
  EndWithParent bound_;  // made here, in the parent, before its fork
};
