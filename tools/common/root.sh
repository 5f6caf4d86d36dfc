# Sourced by the shell tools: whether a controller runs under a root, as the C++ tools
# check it (tools/common/running_root.h).
#
# root_controller ROOT: prints the pid of the controller running under ROOT, the holder
# of its lock ROOT/sim/controller.lock, which the kernel releases however the controller
# ends; status 1 and nothing when none runs there. The pid file is not asked: a killed
# controller leaves it behind, and its pid may since name another program.
root_controller() {
  local id
  id=$(stat -L -c '%Hd %Ld %i' "$1/sim/controller.lock" 2>/dev/null) || return 1
  # shellcheck disable=SC2086
  set -- $id
  awk -v want="$(printf '%02x:%02x:%s' "$1" "$2" "$3")" \
    '$2 == "POSIX" && $4 == "WRITE" && $6 == want { print $5; found = 1; exit } END { exit !found }' /proc/locks
}
