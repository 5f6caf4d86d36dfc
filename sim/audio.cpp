// The simulated board's sound: the ALSA library and the decoder library under
// the root's "/usr/lib", and ALSA's "default" device writing what it plays to
// "<ROOT>/sim/audio.raw" over the null device.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/rootpath.h"

namespace {
void Link(const char* target, const std::string& at) {
  struct stat st {};
  if (::lstat(at.c_str(), &st) == 0) return;
  if (::symlink(target, at.c_str()) != 0) {
  }
}
}  // namespace

void SimAudio_Prepare() {
  const std::string lib = Root_Path("/usr/lib");
  ::mkdir(Root_Path("/usr").c_str(), 0755);
  ::mkdir(lib.c_str(), 0755);
  ::mkdir(Root_Path("/sim").c_str(), 0755);
  Link(SIM_ASOUND_PATH, lib + "/libasound.so");
  Link(SIM_SONVEK_PATH, lib + "/libsonvek.so");
  const std::string conf = Root_Path("/sim/asound.conf");
  std::ofstream(conf) << "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \""
                      << Root_Path("/sim/audio.raw") << "\"\n  format \"raw\"\n}\n";
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
}
