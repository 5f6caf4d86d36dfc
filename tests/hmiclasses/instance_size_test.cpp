// The object manager lays each object's instance area where the previous one's
// ends, by the size its class's Create returns: no class may write past it.
#include <cstring>

#include "hmi/classes.h"
#include "hmi/objdef.h"
#include "tests/hmiclasses/cls_fixture.h"

namespace {

// A record of the class's own size over (40,40)-(239,139), visible, its colours
// set, every other field 0; `length` overrides the record's size.
Rec Plain(u16 cls, u32 length = 0) {
  Rec r(cls, length ? length : oDefTbl[cls].size);
  r.Flags(0x0001).Rect(40, 40, 239, 139);
  if (r.b.size() >= 22) r.Put16(18, 0x001F).Put16(20, 0xFFDF);
  if (length) r.OwnLength();
  return r;
}

}  // namespace

// Create, the first scans and paints, a touch and its release: the bytes past
// what Create returned stay as they were.
TEST_F(ClsTest, NoClassWritesPastTheSizeItsCreateReturns) {
  const u16 classes[] = {CLS_SHAPE, CLS_TEXT, CLS_BAR,   CLS_SWTCH, CLS_LITE,  CLS_METER, CLS_SELCT,
                         CLS_SLIDE, CLS_NOTE, CLS_ROT,   CLS_VIDPS, CLS_LOGIN, CLS_EDIT,  CLS_FAULT};
  NobodyLoggedIn();
  for (const u16 cls : classes) {
    const Rec r = Plain(cls, cls == CLS_LOGIN ? 80 : 0);
    const ObjClassOps& ops = oDefTbl[cls];
    ObjInstance* in = Inst();
    const u16 used = ops.Create(r.data(), in);
    ASSERT_LE(used, ops.instSize) << "class " << cls;
    std::memset(inst_ + used, 0xA5, sizeof inst_ - used);
    const u32 at = static_cast<u32>(140) << 16 | 90;
    ops.Signal(r.data(), in, OM_UPDATE, 1);
    ops.Paint(r.data(), in, 3);
    ops.Signal(r.data(), in, OM_TOUCH, at);
    ops.Signal(r.data(), in, OM_RELEASE, at);
    ops.Signal(r.data(), in, OM_UPDATE, 0);
    ops.Paint(r.data(), in, 3);
    size_t bad = 0;
    for (size_t i = used; i < sizeof inst_; ++i) bad += inst_[i] != 0xA5;
    EXPECT_EQ(bad, 0u) << "class " << cls << " wrote past " << used;
    if (ops.Destroy) ops.Destroy(r.data(), in);
  }
}
