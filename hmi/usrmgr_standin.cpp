// STAND-IN: the web HMI server's user list and its login times come with the web
// server (user_details_list_ptr, void tovia_update_user_login_time()).
#include "hmi/usrmgr.h"

bool ToviaWebLoginsReported() { return false; }
void tovia_update_user_login_time() {}
