// The board tool: drives the simulated board under $CONTROLLER_ROOT from outside
// the controller. Each area adds its subcommands to the table in main.cpp.
#pragma once
#include <string>

struct Subcommand {
  const char* name;
  const char* usage;
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand
};

std::string BoardPath(const char* target);  // target path under the root
int BoardFail(const char* text);            // prints "board: text", returns 1

int Cmd_Key(int argc, char** argv);
int Cmd_Touch(int argc, char** argv);
int Cmd_Tap(int argc, char** argv);
int Cmd_PowerCut(int argc, char** argv);
int Cmd_Battery(int argc, char** argv);
int Cmd_Card(int argc, char** argv);
int Cmd_Io(int argc, char** argv);
int Cmd_Fieldbus(int argc, char** argv);
int Cmd_Wifi(int argc, char** argv);
