/*
 * Passes the process arguments to Controller_Main and returns its result as the exit status.
 */
#include "core/main.h"

int main(int argc, char** argv) { return Controller_Main(argc, argv); }
