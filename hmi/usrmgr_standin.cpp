// STAND-IN: the web HMI server's user list (user_details_list_ptr) comes with the
// web server; until then it never reports web logins.
#include "hmi/usrmgr.h"

bool ToviaWebLoginsReported() { return false; }
