// Whether a board device file changed since its reader last looked, so a file
// that the simulated board's tools rewrite is read only after a change instead
// of on every pass. On the host: inotify on the file's folder, its descriptor in
// the pass's poll set (platform/pollset.h). On the target, and whenever no poll
// ran lately, every question answers "changed" and the reader reads as before.
#pragma once
#include <string>

// Whether `path` (a file, or a folder for any change inside it) changed since
// the last question about it: true the first time, after a change, and whenever
// it cannot tell (the path cannot be watched, no poll ran lately).
bool DevWatch_Changed(const std::string& path);

// The same question for a reader that asks many times a pass: the handle names
// the path's watch (made on first use), so no path is compared at each question.
int DevWatch_Handle(const std::string& path);
bool DevWatch_ChangedAt(int handle);
