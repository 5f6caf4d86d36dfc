// "unzip" of the simulated board: unpacks an archive into a folder under the
// root. Regular files and folders only (links and devices are skipped), names
// that stay inside the folder, stored or deflated data with a correct CRC; every
// file is opened below the folder without following a symlink.
#pragma once
#include <string>

#include "core/cmdrun.h"

// Unpacks the archive (host path) into the folder (host path, created when missing).
// false with *error on a damaged or unreadable archive.
bool SimUnzip(const std::string& archive, const std::string& folder, std::string* error);

// Answers "unzip [-o] [-q] ARCHIVE -d FOLDER" with both paths inside the root;
// false for other forms (the command runner then only logs them).
bool SimUnzip_Command(const CmdArgs& argv, int* status);
