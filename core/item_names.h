// The items of the download, upload and verify commands by name, for the controller's
// download panel and the host tools alike: every item the controller keeps, with the
// name the panel shows while it comes (the panel passes the others over quietly).
#pragma once

struct ItemNameRow {
  int item;
  const char* name;
  bool shown;  // on the download panel
};

inline constexpr ItemNameRow kItemNames[] = {
    {0, "Master Logic", true},        {2, "Force Table", false},
    {4, "Security Config", false},    {5, "I/O Config", true},
    {6, "Network Config", false},     {7, "Graphic Objects", true},
    {8, "String Objects", true},      {9, "Bitmap Objects", true},
    {10, "Texttbl Objects", true},    {11, "Fonts", true},
    {17, "I/O Status", false},        {19, "Factory Identity", false},
    {20, "Protocols", true},          {21, "SMS Config", true},
    {22, "Data Log Config", true},    {24, "Report Config", true},
    {25, "Recipe Config", true},      {26, "On-line Logic", false},
    {27, "2nd CAN Port Config", true}, {28, "Audio Config", true},
    {29, "Login Config", true},       {33, "Mqtt Config", true},
    {34, "Retain Variable Config", true},
};

// The row of an item the controller keeps; null for the codes it keeps nothing for.
constexpr const ItemNameRow* ItemNameOf(int item) {
  for (const ItemNameRow& row : kItemNames)
    if (row.item == item) return &row;
  return nullptr;
}
