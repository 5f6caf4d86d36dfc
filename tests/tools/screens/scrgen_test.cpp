// The screen authoring tool: source text to items and back.
#include <gtest/gtest.h>
