// CANopen blocks of the controller block table: they pass the addresses of their
// INT array elements to the CANopen master, which reads its request from them and
// writes its answer into them over several scans; the execute flag carries the
// service's answer.
#include "iec/library/t5svc.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"

using namespace t5v;

namespace {

u32 Answer(u32 cmd, u32 size) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return size;
    case T5FBCMD_ACCEPTCT: return 1;
    default: return 0;
  }
}

// Appends an address to a record: two words, high first.
void Put(u16* record, u32* at, u32 ref) {
  record[(*at)++] = static_cast<u16>(ref >> 16);
  record[(*at)++] = static_cast<u16>(ref);
}

// The first `need` INT elements of an array operand, or null when the array is
// shorter (by its count operand) or does not fit its table.
u8* Elements(u8* db, const u16* o, u32 array, u32 need) {
  const i32 count = I(db, Op(o, array + 1));
  return count >= static_cast<i32>(need) ? ArrayOf(db, 2, Op(o, array), need) : nullptr;
}
void PutElements(u8* db, u16* record, u32* at, const u8* a, u32 n) {
  for (u32 k = 0; k < n; ++k) Put(record, at, RefOf(db, a + 2 * k));
}

// The blocks that call their service on every execution with the execute flag.
u32 Run(u8* db, const u16* o, u16* record, u8 (*service)(u16*, u8)) {
  SetB(db, Op(o, 0), service(record, B(db, Op(o, 0))));
  return 0;
}

}  // namespace

u32 CANOPENGETLOCID(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 2);
  if (!B(db, Op(o, 0))) return 0;
  SetW(db, Op(o, 1), T5_get_node_id());
  SetB(db, Op(o, 0), 0);
  return 0;
}

u32 CANOPENGETSTATE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  u8* node = At(db, T5S_D16, 2, Op(o, 1));
  u8* state = At(db, T5S_D16, 2, Op(o, 2));
  if (!B(db, Op(o, 0)) || !node || !state) return 0;
  u16 record[4];
  u32 at = 0;
  Put(record, &at, RefOf(db, node));
  Put(record, &at, RefOf(db, state));
  T5_get_state(record);
  SetB(db, Op(o, 0), 0);
  return 0;
}

u32 CANOPENSETNMT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  const u8* req = Elements(db, o, 1, 2);
  u8* status = At(db, T5S_D16, 2, Op(o, 3));
  if (!req || !status) return 0;
  u16 record[6];
  u32 at = 0;
  PutElements(db, record, &at, req, 2);
  Put(record, &at, RefOf(db, status));
  return Run(db, o, record, T5_set_nmt_state);
}

u32 CANOPENSDOREAD(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  const u8* req = Elements(db, o, 1, 3);
  const u8* ans = Elements(db, o, 3, 5);
  if (!req || !ans) return 0;
  u16 record[16];
  u32 at = 0;
  PutElements(db, record, &at, req, 3);
  PutElements(db, record, &at, ans, 5);
  return Run(db, o, record, T5_canopen_sdo_read);
}

u32 CANOPENSDOWRITE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  const u8* req = Elements(db, o, 1, 5);
  const u8* ans = Elements(db, o, 3, 3);
  if (!req || !ans) return 0;
  u16 record[14];
  u32 at = 0;
  PutElements(db, record, &at, req, 5);
  PutElements(db, record, &at, ans, 2);
  return Run(db, o, record, T5_canopen_sdo_write);
}

u32 CANOPENRCEMC(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  const u8* ans = Elements(db, o, 1, 6);
  if (!ans) return 0;
  u16 record[4];
  u32 at = 0;
  PutElements(db, record, &at, ans, 2);
  return Run(db, o, record, T5_canopen_rec_emrgency_any);
}

u32 CANOPENRCEMCDEV(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  const u8* ans = Elements(db, o, 2, 5);
  if (!ans) return 0;
  u16 record[6];
  u32 at = 0;
  Put(record, &at, static_cast<u32>(static_cast<i32>(static_cast<i16>(W(db, Op(o, 1))))));
  PutElements(db, record, &at, ans, 2);
  return Run(db, o, record, T5_canopen_rec_emrgency);
}
