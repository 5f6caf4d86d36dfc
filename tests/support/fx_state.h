// Puts the file-system layer's drive and folder state back to power-on, between tests.
#pragma once
#include <dirent.h>

#include "platform/fx_api.h"

inline void FxTestState_Reset() {
  for (int d = 0; d < 2; ++d) {
    MntDrive[d].mounted = 0;
    MntDrive[d].device[0] = 0;
  }
  for (FX_MEDIA* m : {&Cf_Media, &Cf_Media2, &Cf_Media3}) {
    if (m->openFolder) ::closedir(m->openFolder);
    m->openFolder = nullptr;
    m->currentFolder[0] = 0;
  }
  FileMutex = 0;
}
