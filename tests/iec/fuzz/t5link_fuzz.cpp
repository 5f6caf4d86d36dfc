// Fuzzing of the runtime link's outside input. Byte 0 chooses the path:
//   0 TCP framing, 1 serial framing: the rest arrives in pieces whose lengths the
//     bytes themselves give; every complete request is taken as the host would
//     (kind, load and start records, the server's own query and file kinds);
//   2 a request server body against a built application (then a cycle runs what it queued);
//   3 an event server acknowledgement, then a frame built for the client it set up, and
//     the bytes as an event frame the client tool splits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "iec/runtime/t5cs.h"
#include "iec/runtime/t5ea.h"
#include "iec/runtime/t5evs.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmsrv.h"
#include "iec/runtime/t5vmtic.h"
#include "support/fuzz_root.h"
#include "t5img/t5img.h"
#include "tools/ieclink/client.h"

namespace {

const std::vector<u8>& Image() {
  static const std::vector<u8> img = T5Img_Assemble(
      "app F\nalloc DINT 8\nvar A DINT\nvar B BOOL\nvar C INT\nvar D LREAL\nvar E STRING cap 8 = \"ab\"\nvar T TIME\n"
      "task Main P\nprogram P\n  ADD A A A\nend\n").image;
  return img;
}

void TakeAll(T5CSServer* s) {
  for (int guard = 0; guard < 16; ++guard) {
    u16 slot = 0;
    const u16 kind = T5CS_GetQuestion(s, &slot);
    if (!kind) return;
    T5CSLoadInfo load;
    T5CSStartInfo start;
    if (T5CS_GetLoadInfo(s, slot, &load) && load.length) {
      volatile u8 sink = load.data[load.length - 1];
      (void)sink;
      volatile size_t n = std::strlen(load.name);
      (void)n;
    }
    if (T5CS_GetStartInfo(s, slot, &start)) {
      volatile size_t n = std::strlen(start.name);
      (void)n;
    }
    if (u8* ans = T5CS_GetVMAnswerBuffer(s, slot)) {
      if (const u8* rq = T5CS_GetVMRequest(s, slot)) {
        const u8* f = T5CS_GetRequestFrame(s, slot);
        T5CS_SendVMAnswer(s, slot, T5VM_ServeEx(nullptr, rq, static_cast<u32>(f[2] << 8 | f[3]) - 1, ans, 9000));
      }
    }
    T5CS_SendRC(s, slot, 1);
    T5CS_ReleaseQuestion(s, slot);
    // The answer is taken away as a pass would send it.
    T5CSSlot& sl = s->slots[slot - 1];
    sl.flags &= static_cast<u16>(~(T5CSF_ANSWER | T5CSF_PARTIAL | T5CSF_CRC));
    sl.toSend = sl.answerLength = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = FuzzRoot_Make("t5link_fuzz");
  static bool made = std::filesystem::create_directories(root + "/mnt/cfg") || true;
  (void)made;
  if (size < 1) return 0;
  const u8 mode = data[0] % 4;
  ++data, --size;
  if (mode < 2) {
    static T5CSServer s;
    std::memset(&s, 0, sizeof s);
    T5CSSlot& sl = s.slots[0];
    sl.number = 1;
    sl.flags = mode == 0 ? (T5CSF_TCP | T5CSF_INUSE) : (T5CSF_SERIAL | T5CSF_INUSE);
    sl.socket = 0xFFFFFFFFu;
    sl.serial = -1;
    for (size_t at = 0; at < size;) {
      const size_t n = std::min<size_t>(size - at, 1 + data[at] % 64);
      if (mode == 0) T5CS_FeedTcp(&s, sl, data + at, static_cast<u32>(n));
      else T5CS_FeedSerial(&s, sl, data + at, static_cast<u32>(n));
      at += n;
      TakeAll(&s);
      if (!sl.flags) sl.flags = mode == 0 ? (T5CSF_TCP | T5CSF_INUSE) : (T5CSF_SERIAL | T5CSF_INUSE), sl.number = 1;
    }
    T5CS_Close(&s);
    return 0;
  }
  if (mode == 3) {
    static T5EvsClient c;
    static T5EvsSettings st;
    T5Evs1_Open(&c, st, false);
    T5EvsFrm_GetAck(&c, data, static_cast<u32>(std::min<size_t>(size, T5EVS_FRAME)));
    c.subscription |= 0x0F;
    for (size_t at = 0; at + 1 < size && at < 4000; at += 1 + data[at + 1] % 64)
      T5Evs1_Event(&c, static_cast<u8>(1u << (data[at] % 4)), data[at],
                   static_cast<u8>(std::min<size_t>(data[at + 1] % 64, size - at)), data + at);
    T5EvsFrm_PutEventList(&c);
    std::vector<ieclink::Event> events;
    ieclink::EventClient::Parse(std::vector<u8>(c.frame, c.frame + 4 + (c.frame[2] << 8 | c.frame[3])), &events);
    ieclink::EventClient::Parse(std::vector<u8>(data, data + size), &events);
    return 0;
  }
  const std::vector<u8>& img = Image();
  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  u8 sizing[T5DB_TABLE];
  if (T5VM_GetDBSize(code, sizing) != 0) return 0;
  std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
  std::memcpy(db.data(), sizing, T5DB_TABLE);
  T5VM_BuildDBMainLinks(db.data());
  if (T5VM_Build(code, db.data()) != 0) return 0;
  std::vector<u8> rq(data, data + std::min<size_t>(size, 1024));
  u8 ans[4 + 1 + T5SRV_ROOM + 16];
  T5VM_ServeEx(db.data(), rq.data(), static_cast<u32>(rq.size()), ans, 9000);
  T5EA_ManageChangeEvents(db.data(), nullptr);  // what a subscription registered
  T5VMTic_SetBudget(20000);
  T5VM_Cycle(db.data(), 100);
  T5VMTic_SetBudget(0);
  T5VM_ShutDown(db.data(), nullptr);
  return 0;
}
