// The example's widgets page (page 3, screen 4) opened on the display context
// of a fresh run-time root, for the screen benchmarks.
#pragma once

// Loads the example's screens, strings and pictures and opens the widgets
// page; false when the example program is missing or the page did not open.
// Runs once; later calls return the first result.
bool WidgetsPage_Open();

// The page's registers (%R numbers) and the values that show it at its
// minimum, middle and maximum.
struct WidgetsPageReg {
  int reg;
  int min, mid, max;
};
inline constexpr WidgetsPageReg kWidgetsPageRegs[] = {
    {300, 0, 1, 1},    {301, 0, 1, 1},     {302, 0, 1, 1},      {303, 0, 1, 1},    {304, 0, 1, 1},
    {305, 0, 1, 1},    {306, 0, 0, 0},     {310, 0, 1, 1},      {320, 0, 50, 100}, {321, 100, 50, 0},
    {322, 0, 50, 100}, {323, 0, 100, 200}, {330, 0, 50, 100},   {331, 0, 50, 100}, {332, 0, 50, 100},
    {333, 0, 50, 100}, {334, 0, 1000, 2000}, {340, 0, 50, 100}, {341, -50, 0, 50}, {342, 0, 5, 10},
    {343, 0, 5, 10},   {350, 0, 1, 2},     {351, 0, 1, 2},      {352, 0, 2, 3},    {370, 0, 1, 2},
    {371, 0, 1, 1},    {372, 0, 1, 1},     {373, 0, 1, 2},
};
