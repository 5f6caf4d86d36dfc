// The runtime link in process: a read of 100 DINT values through the request
// server (the answer a watch window asks every refresh), and the framing of one
// full-size request frame, beside a plain copy of the same values.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "iec/runtime/t5cs.h"
#include "iec/runtime/t5ea.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmsrv.h"
#include "t5img/t5img.h"

namespace {

struct Db {
  std::vector<u8> img, db;
  Db() {
    std::string t = "app Bench\n";
    for (int i = 0; i < 100; ++i) t += "var V" + std::to_string(i) + " DINT = " + std::to_string(i) + "\n";
    t += "program P\nend\n";
    img = T5Img_Assemble(t).image;
    const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
    u8 sizing[T5DB_TABLE];
    if (T5VM_GetDBSize(code, sizing) != 0) return;
    db.assign(T5VM_GetTotalDBSize(sizing), 0);
    std::memcpy(db.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(db.data());
    if (T5VM_Build(code, db.data()) != 0) db.clear();
  }
};

void BM_Read100Dint(benchmark::State& state) {
  static Db d;
  if (d.db.empty()) return state.SkipWithError("no database");
  std::vector<u8> rq = {1, 2, 0, 0, 100};
  for (u16 i = 1; i <= 100; ++i) rq.insert(rq.end(), {11, static_cast<u8>(i >> 8), static_cast<u8>(i)});
  rq[2] = static_cast<u8>((rq.size() - 4) >> 8), rq[3] = static_cast<u8>(rq.size() - 4);
  u8 ans[1100];
  for (auto _ : state) {
    const u16 n = T5VM_ServeEx(d.db.data(), rq.data(), static_cast<u32>(rq.size()), ans, 9000);
    benchmark::DoNotOptimize(n);
    if (ans[1] != 0) return state.SkipWithError("refused");
  }
}
BENCHMARK(BM_Read100Dint);

// The peer: the same 400 bytes copied and swapped to big-endian, nothing else.
void BM_Copy100Dint(benchmark::State& state) {
  static Db d;
  if (d.db.empty()) return state.SkipWithError("no database");
  u8 out[800];
  for (auto _ : state) {
    const u8* v = T5VM_Section(d.db.data(), T5S_D32) + 4;
    for (int i = 0; i < 100; ++i)
      for (int k = 0; k < 4; ++k) out[4 * i + k] = v[4 * i + 3 - k];
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Copy100Dint);

void BM_FrameTcp1028(benchmark::State& state) {
  static T5CSServer s;
  std::vector<u8> f = {'T', '5', 0x04, 0x00, 1};
  f.resize(1028, 0x22);
  for (auto _ : state) {
    T5CSSlot& sl = s.slots[0];
    sl.number = 1, sl.flags = T5CSF_TCP | T5CSF_INUSE, sl.received = sl.expected = 0, sl.socket = 0xFFFFFFFFu;
    T5CS_FeedTcp(&s, sl, f.data(), static_cast<u32>(f.size()));
    benchmark::DoNotOptimize(sl.flags);
  }
}
BENCHMARK(BM_FrameTcp1028);

// The publisher's pass over 1,024 published variables none of which changed (what
// every cycle of an application that publishes them costs), beside a plain compare
// of the same 4 KB with a copy.
struct Published {
  std::vector<u8> img, db;
  Published() {
    std::string t = "app Pub\n";
    for (int i = 0; i < 1024; ++i) t += "var V" + std::to_string(i) + " DINT\n";
    for (int i = 0; i < 1024; ++i) t += "publish V" + std::to_string(i) + " " + std::to_string(i + 1) + "\n";
    t += "program P\nend\n";
    img = T5Img_Assemble(t).image;
    const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
    u8 sizing[T5DB_TABLE];
    if (img.empty() || T5VM_GetDBSize(code, sizing) != 0) return;
    db.assign(T5VM_GetTotalDBSize(sizing), 0);
    std::memcpy(db.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(db.data());
    if (T5VM_Build(code, db.data()) != 0 || T5EA_Open(code, db.data(), nullptr) != 0) {
      db.clear();
      return;
    }
    T5EA_ManageChangeEvents(db.data(), nullptr);  // the first values are taken
  }
};

void BM_PublisherPass1024Unchanged(benchmark::State& state) {
  static Published p;
  if (p.db.empty() || T5_Get16(T5VM_Rec(p.db.data(), T5S_EVENTS) + 12) != 1024) return state.SkipWithError("no table");
  for (auto _ : state) T5EA_ManageChangeEvents(p.db.data(), nullptr);
}
BENCHMARK(BM_PublisherPass1024Unchanged);

void BM_Compare1024Dint(benchmark::State& state) {
  static Published p;
  if (p.db.empty()) return state.SkipWithError("no database");
  const u8* v = T5VM_Section(p.db.data(), T5S_D32) + 4;
  std::vector<u8> last(v, v + 4096);
  for (auto _ : state) {
    int changed = 0;
    for (int i = 0; i < 1024; ++i) changed += std::memcmp(v + 4 * i, last.data() + 4 * i, 4) != 0;
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_Compare1024Dint);

}  // namespace

BENCHMARK_MAIN();
