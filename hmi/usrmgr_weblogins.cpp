// The web HMI server's user list (user_details_list_ptr): the server has no logins,
// so it never reports web logins (this stays so).
#include "hmi/usrmgr.h"

bool ToviaWebLoginsReported() { return false; }
