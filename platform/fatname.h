// Names the card volumes take. The SD card and the USB stick are FAT volumes the board
// mounts as "vfat", which refuses a name with * ? : < > " | \ or a control character, a
// name over 255 characters and one ending in a blank, and drops a trailing dot (so
// "A." would be stored as "A"). Every way that makes a name on a card volume (the
// volumes' file layer, the atomic replacement above it, the ladder's copy, the IEC
// runtime's file layer, the recipes' rename) asks this one rule, and refuses rather
// than store under a name that was not asked for.
#pragma once
#include <string>
#include <string_view>

// One name (a path component) the card volumes take.
bool Fat_TakesName(std::string_view name);
// Whether every name of a host path below a card volume's mount point ("/mnt/USB0",
// "/mnt/USB1" under the run-time root) is one the volume takes; true for a path on no
// card volume ("." and ".." steps are not names).
bool Fat_TakesHostPath(std::string_view hostPath);
// The same for a path relative to a card volume's root ("/" or "\" between names).
bool Fat_TakesPath(std::string_view path);

// A FAT volume finds a name in any case: past the first `fixed` characters of a host
// path, each name missing as written takes the first entry of its folder that differs
// from it only in case (the host's folders are case-sensitive).
std::string Fat_MatchAnyCase(const std::string& host, size_t fixed);
// A host path as the card's volume finds it when it lies below a card volume's mount
// point; any other path as it is.
std::string Fat_FindAnyCase(const std::string& hostPath);
