#pragma once
// Threads other than the main one take no slice tick (SIGALRM) and no
// broken-pipe signal: both are blocked in the creating thread while a worker
// is created, and the new thread keeps that mask.
#include <pthread.h>

#include <csignal>

class WorkerSignals {
 public:
  WorkerSignals() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~WorkerSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  WorkerSignals(const WorkerSignals&) = delete;
  WorkerSignals& operator=(const WorkerSignals&) = delete;

 private:
  sigset_t old_;
};
