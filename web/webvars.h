// Web variables: names of registers and IEC variables, the subscribed list, and
// the web server's data callbacks.
#pragma once
#include "core/types.h"
#include "web/sdk/tovia_sdk.h"

enum : u8 {
  WT_INT32 = 0, WT_INT16, WT_INT8, WT_UINT32, WT_UINT16, WT_UINT8, WT_FLOAT32, WT_LREAL64, WT_CHAR, WT_BOOL, WT_TIME
};
extern const char* const RegTypeNames[18];
extern const char* const RegDataTypeName[11];
extern const u8 RegDataLength[11];

struct WebVar {
  char* name;  // null: the record is free
  u32 ref;     // register bit address, or an IEC location (bits 30-31 set)
  u8 regType;
  u8 bit;
  u8 dataType;
  u8 width;  // bits, or characters for CHAR
  union {
    i64 i;
    float f;
    double d;
  } last;
  char* text;  // CHAR: width + 1 bytes
  u32 stamp;   // seconds since 1970 from the controller's clock
  u32 stampUs;
  u32 status;
  tovia_sub_item* subscriber;
};

constexpr u32 kWebVars = 4096;
struct WebVarList {
  u32 count;
  u32 next;
  WebVar records[kWebVars];
};
struct WebVarPair {
  const char* name;
  WebVar* rec;
};
struct WebVarPointerList {
  u32 count;
  WebVarPair pairs[kWebVars + 1];
  u32 cursor;
};
extern WebVarList variable_list;
extern WebVarPointerList variable_pointer_list;

// 1 and the bit address, or 0 for a type above 17, a bit outside 1..16 or a number out of range.
u32 EtnRdsPlcReg_Adr(u32* out, u32 type, u32 number, u32 bit);
// 1 when the name is good (the record filled), 0 refused.
int tovia_parse_parameterized_variable(const char* name, WebVar* rec);
u32 tovia_Conversion_to_UTC_Time_func();

void tovia_read_data_simple_cb(tovia_request_context* ctx, void* user, const char* name);
void tovia_read_data_multi_cb(tovia_request_context* ctx, void* user, const char** names);
void tovia_write_data_simple_cb(tovia_request_context* ctx, void* user, const char* name, const char* value, u32 len);
void tovia_write_data_multi_cb(tovia_request_context* ctx, void* user, const char** names, const char** values,
                               const u32* lens);
void tovia_subscribe_data_cb(tovia_sub_item* item, void* user, const char* name, void** id, u32* flag, u32* error);
void tovia_unsubscribe_data_cb(void* id, u32* out);
// One change-detection step (one subscribed name, in turn).
void tovia_automatic_update_variables();
// Frees every record (tests, and the server's end).
void WebVars_Clear();
