// RSPop: the recipe popup a recipe field (EDIT of the recipe kind) morphs into.
// Read-only views of its state for the tests.
#pragma once
#include <string>

#include "core/types.h"

// The text a media or recipe status shows ("Media Card Not Present", ...).
std::string RSPop_StatusText(i16 status);

// 0 request, 1 idle, 2 confirm, 3 execute, 5 error.
u8 RSPop_State();
// 1 the product list, 0 a product's ingredients.
u8 RSPop_View();
// The text shown on row k of the page ("" past the list).
const char* RSPop_RowText(u16 row);
const char* RSPop_Title();
u16 RSPop_Rows();       // rows per page
u16 RSPop_Top();        // first entry of the page
u16 RSPop_Count();      // entries of the list shown
u16 RSPop_Selected();   // selected row of the page
bool RSPop_ScrollShown();
bool RSPop_Busy();
bool RSPop_Editing();
// The error line shown instead of the list ("" without one).
const char* RSPop_ErrorText();
