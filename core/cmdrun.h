// The one road to the target's programs ("killall", "mount", "sync", the master
// shell script, ...). Arguments are vectors, never shell strings built from data.
// Absolute arguments are target paths; they are placed under the run-time root.
//
// On the host build nothing reaches the real system: every command is logged in
// "/sim/commands.log" under the root; a command runs only when its program is a
// harmless one and all its paths lie inside the root (by name and after symlinks),
// or when the simulated board answers it. Files written (echo, output redirection)
// must lie inside the root too. With "/" as the root nothing is run or written.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

using CmdArgs = std::vector<std::string>;

// Runs the program and waits; returns its exit status, or -1 when it could not run.
int CmdRunner_Run(const CmdArgs& argv);

// Runs the program and waits, like CmdRunner_Run; while it runs its pid is kept in
// *child (0 before and after), so that another thread can end exactly this job:
// it swaps in -1 and signals the pid it took. A job ended that way starts nothing more.
int CmdRunner_RunJob(const CmdArgs& argv, std::atomic<int>* child);

// Runs the program with its standard output written to the target file `outPath`
// ("uname -a > /dev/shm/rev.txt").
int CmdRunner_RunToFile(const CmdArgs& argv, const char* outPath);

// Runs the program and waits; its standard output (at most `max` bytes of it) is
// returned in *out. The road for a command whose output is logged: a child that has
// not ended within the bound (5 s) is killed and reaped, said on standard error, and
// the call fails (-1) with what it printed so far.
int CmdRunner_RunOutput(const CmdArgs& argv, std::string* out, size_t max);
// The bound in milliseconds (tests); 0: the default again.
void CmdRunner_SetOutputBound(int ms);

// "echo TEXT > PATH" for a target file: writes `text` and a newline.
int CmdRunner_Echo(const char* text, const char* path);

// Starts the program with its standard input on a new pipe and returns at once.
// Returns the child's pid (-1 on failure) and the pipe's write end in *writeFd, which
// does not block: a write the pipe has no room for fails with EAGAIN.
pid_t CmdRunner_SpawnPiped(const CmdArgs& argv, int* writeFd);

// The simulated board answers the commands it models (uname, mount, ip, ...).
// Returns true when it handled the command; *status is then its exit status.
using CmdHostHandler = bool (*)(const CmdArgs& argv, const char* outPath, int* status);
void CmdRunner_SetHostHandler(CmdHostHandler handler);

// In a child just forked: closes every descriptor above standard error, so that the
// child holds no socket, lock or file of the controller's (a fork without an exec keeps
// even the close-on-exec ones). Async-signal-safe.
void CmdRunner_CloseInherited();

// The log of commands under the root (host build).
std::string CmdRunner_LogPath();
