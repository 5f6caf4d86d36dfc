// Which files of the flash volume the controller and its IEC runtime keep: the one rule
// every way in that writes, removes or renames files asks, from the runtime's file layer
// up, so it sits below all of them.
#pragma once
#include <string>
#include <string_view>

// Who keeps a name of "/mnt/cfg" (its temporary, new and download copies included).
enum class StoredOwner { None, Controller, IecCode, IecRuntime };
StoredOwner Stored_Owner(std::string_view name);
// Who keeps the file at a host path, as every way in that writes, removes or renames
// files names it (the programming link's and the IEC link's file services, the card
// manager, the application's file functions, the web server): a name of the flash
// volume's folder as it really is, a link that leads to one, or a second name (a hard
// link) of a kept file, and the folder that holds them (the volume's own folder or one
// above it, reached by any name or link), which no way in removes or moves. None when
// a way in may write it.
StoredOwner Stored_KeptBy(const std::string& hostPath);

// A path as it really is (links followed, "." and ".." gone); empty when it does not exist.
std::string Stored_RealPath(const std::string& path);
