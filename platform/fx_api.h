// File-system services of the embedded RTOS over Linux files; removable volumes.
#pragma once

// Body of the forked process that publishes the volumes' free space. Never returns.
void BackTsk();
void Cf_Check(int drive);
