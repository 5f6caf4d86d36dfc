// The cycle's copy between Modbus request buffers and variables: 1,000 links
// (500 registers read into INT variables, 500 INT variables written into a
// request), beside a plain copy of the same 1,000 registers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmmb.h"
#include "t5img/t5img.h"

namespace {

struct Db {
  std::vector<u8> img, db;
  Db() {
    std::string t = "app MbBench\n";
    for (int i = 0; i < 1000; ++i) t += "var V" + std::to_string(i) + " INT\n";
    t += "program P\nend\nmbdevice 1 127.0.0.1 port=1\nmbrequest 1 1 1 3 0 500\nmbrequest 2 1 1 16 0 500 change\n";
    // The first 500 variables are tied to request 1 and the rest to request 2 as outputs, each
    // half numbered from 0: V700 is linked to register 200 of request 2.
    for (int i = 0; i < 1000; ++i)
      t += "mbvar V" + std::to_string(i) + (i < 500 ? " 1 " + std::to_string(i) : " 2 " + std::to_string(i - 500) + " role=out") + "\n";
    img = T5Img_Assemble(t).image;
    const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
    u8 sizing[T5DB_TABLE];
    if (img.empty() || T5VM_GetDBSize(code, sizing) != 0) return;
    db.assign(T5VM_GetTotalDBSize(sizing), 0);
    std::memcpy(db.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(db.data());
    // An empty db is how the constructor reports failure; both benchmarks test for it before they
    // use the area.
    if (T5VM_Build(code, db.data()) != 0) db.clear();
  }
  T5MbArea* Area() { return reinterpret_cast<T5MbArea*>(T5VM_ModbusArea(db.data())); }
};

void BM_MbExchange1000Links(benchmark::State& state) {
  static Db d;
  if (d.db.empty() || !d.Area() || d.Area()->nbLink != 1000) return state.SkipWithError("no database");
  T5MbRequest& in = d.Area()->requests[0];
  // The answer is put in place by hand: noData is cleared and register i holds i * 7, which the
  // check after the loop relies on.
  in.noData = 0;
  for (u32 i = 0; i < 500; ++i) T5_Set16(in.data + 2 * i, static_cast<u16>(i * 7));
  for (auto _ : state) {
    T5MB_Exchange(T5VM_ModbusArea(d.db.data()), d.db.data());
    // Makes the compiler treat memory as read here, so the copies cannot be optimised away.
    benchmark::ClobberMemory();
  }
  // Variables are numbered from one, so V1 is element 2, at byte 4. It is linked to register 1 and
  // must hold 1 * 7 = 7.
  if (T5_Get16(T5VM_Section(d.db.data(), T5S_D16) + 2 * 2) != 7) state.SkipWithError("values did not move");
}
BENCHMARK(BM_MbExchange1000Links);

// The peer: the same 1,000 registers copied, nothing else.
void BM_Copy1000Registers(benchmark::State& state) {
  static Db d;
  if (d.db.empty() || !d.Area()) return state.SkipWithError("no database");
  // Skips element 0, so vars points at V0.
  u8* vars = T5VM_Section(d.db.data(), T5S_D16) + 2;
  T5MbRequest* r = d.Area()->requests;
  for (auto _ : state) {
    std::memcpy(vars, r[0].data, 1000);
    // Five hundred registers are 1,000 bytes, so vars + 1000 is V500, the first variable linked to
    // the second request.
    std::memcpy(r[1].data, vars + 1000, 1000);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Copy1000Registers);

}  // namespace

BENCHMARK_MAIN();
