// XML documents in the VM's handle heap: elements {tag, name, contents, first
// child, parent, next sibling, first attribute}, attributes {next, name, value}
// and strings {capacity, text}, all reached by heap handles. A handle that is not
// a live element answers 0 / FALSE with error 4.
#pragma once
#include <string>

#include "core/types.h"

enum : u32 { T5XML_OK = 0, T5XML_BADHANDLE = 4, T5XML_NOMEMORY = 5, T5XML_NOTEXT = 6, T5XML_SYNTAX = 7,
             T5XML_NOFILE = 8, T5XML_WRITEFAIL = 9, T5XML_MEASURE = 100 };
// Nesting that the parser takes; deeper documents are a syntax error.
constexpr u32 T5XML_MAX_DEPTH = 64;

u32 T5XML_GetError(u8* db);
void T5XML_SetError(u8* db, u32 code);
u32 T5XML_Count(u8* db);

u32 T5XML_Alloc(u8* db, const char* name);
u32 T5XML_AddChild(u8* db, u32 parent, const char* name);
u32 T5XML_Free(u8* db, u32 element);
u32 T5XML_GetParent(u8* db, u32 element);
u32 T5XML_FirstChild(u8* db, u32 element, const char* filter);
u32 T5XML_NextChild(u8* db, u32 parent, u32 child, const char* filter);
// Text getters: false for a bad handle; the text otherwise (empty when none).
bool T5XML_GetTagName(u8* db, u32 element, std::string* out);
bool T5XML_GetTagContents(u8* db, u32 element, std::string* out);
// 1 found, 0 missing (error 0) or bad handle (error 4).
u32 T5XML_GetTagAttrib(u8* db, u32 element, const char* name, std::string* out);
u32 T5XML_SetTagContents(u8* db, u32 element, const char* text);
u32 T5XML_AppendContents(u8* db, u32 element, const char* text);
u32 T5XML_SetTagAttrib(u8* db, u32 element, const char* name, const char* value);
u32 T5XML_GetTagContentsXS(u8* db, u32 element);
u32 T5XML_SetTagContentsXS(u8* db, u32 element, u32 textBuffer);
u32 T5XML_ParseXS(u8* db, u32 textBuffer);
u32 T5XML_ParseFile(u8* db, const char* path);
u32 T5XML_ParseText(u8* db, const std::string& text);
u32 T5XML_WriteToXS(u8* db, u32 element, u32 textBuffer);
u32 T5XML_WriteToFile(u8* db, u32 element, const char* path);
// The document's text (header included); false for a bad handle.
bool T5XML_WriteText(u8* db, u32 element, std::string* out);
