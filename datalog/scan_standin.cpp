#include "datalog/scan.h"

// STAND-IN: EtnEmailScan(int) comes with the e-mail client.
void EtnEmailScan(int) {}

