// Schedule instructions: time-of-day window and day, month and year filters on the
// clock record kept in the system registers.
#include "ladder/schedule.h"

#include "ladder/ladder_blocks.h"
#include "ladder/logic_vm.h"

using namespace ladder;

namespace {

// Clock fields of %SR45..%SR50 (seconds, %SR44, do not count).
u32 Minute() { return SR_Get(45); }
u32 Hour() { return SR_Get(46); }
u32 Day() { return SR_Get(47); }
u32 Month() { return SR_Get(48); }
u32 Year() { return SR_Get(49); }
u32 WeekDay() { return SR_Get(50); }

// The range test comes first, so a clock field of 0 or beyond the mask is no match and cannot
// cause an oversized shift. Day 15 tests bit 14.
bool MaskHas(u32 mask, u32 index_from_1, u32 bits) {
  return index_from_1 >= 1 && index_from_1 <= bits && ((mask >> (index_from_1 - 1)) & 1);
}

// A time-of-day operand: below 1024 the number itself, else a register's value.
i32 ValueOperand(LadderVm& vm) {
  const u32 a = vm.RawReference();
  if (vm.bad) return 0;
  if (a < 1024) return static_cast<i32>(a);
  // References from 1024 up count bits, 16 to a register: 1104 gives (1104 - 1024) / 16 = word 5.
  const u32 w = (a - 0x400u) >> 4;
  if (w >= PLC_REG_WORDS) {
    vm.Fault();
    return 0;
  }
  return static_cast<i16>(RegW(w));
}

u8 Result(LadderVm& vm, u8 top, bool match) { return !vm.bad && top && match ? 1 : 0; }

}  // namespace

bool T5Schedule_TimeOfDay(i32 sh, i32 sm, i32 eh, i32 em) {
  // One operand out of range makes the whole window false; nothing is clamped.
  if (sh < 0 || sh > 23 || eh < 0 || eh > 23 || sm < 0 || sm > 59 || em < 0 || em > 59) return false;
  const i32 now = static_cast<i32>(Hour() * 60 + Minute());
  const i32 start = sh * 60 + sm, end = eh * 60 + em;
  // The end minute is outside the window, so 8:00 to 9:00 last matches at 8:59.
  if (start <= now && now < end) return true;
  // Equal start and end make an empty window, not a full day.
  if (start <= end) return false;
  // For 22:00 to 6:00, start is 1320 and end 360: 23:30 (1410) matches by the second test, 5:00
  // (300) by the first.
  return now < end || now >= start;  // the window crosses midnight
}
// A bit set above the seventh makes the mask invalid as a whole, not just that bit.
bool T5Schedule_DayOfWeek(u32 mask) { return mask < 128 && MaskHas(mask, WeekDay(), 7); }
bool T5Schedule_DayOfMonth(u32 mask) { return !(mask & 0x80000000u) && MaskHas(mask, Day(), 31); }
bool T5Schedule_MonthOfYear(u32 mask) { return mask < 4096 && MaskHas(mask, Month(), 12); }
bool T5Schedule_Year(u32 first, u32 last) {
  const u32 y = Year();
  return first >= 2000 && last <= 2100 && first <= y && y <= last;
}

u8 Schedule_TimeOfDay(LadderVm& vm, u8 top) {
  // Separate declarators are evaluated left to right, which is the operands' order in the program;
  // as arguments of one call their order would be unspecified.
  const i32 sh = ValueOperand(vm), sm = ValueOperand(vm), eh = ValueOperand(vm), em = ValueOperand(vm);
  return Result(vm, top, T5Schedule_TimeOfDay(sh, sm, eh, em));
}
u8 Schedule_DayOfWeekImm(LadderVm& vm, u8 top) {
  const u16 m = vm.Fetch();
  return Result(vm, top, T5Schedule_DayOfWeek(m));
}
u8 Schedule_DayOfWeekReg(LadderVm& vm, u8 top) {
  const u32 r = vm.WordOperand(1);
  // The register is read only after the operand proved good, since Result's own check would come
  // too late for that.
  return Result(vm, top, !vm.bad && T5Schedule_DayOfWeek(RegW(r)));
}
u8 Schedule_DayOfMonthImm(LadderVm& vm, u8 top) {
  const u32 m = vm.Fetch32();
  return Result(vm, top, T5Schedule_DayOfMonth(m));
}
u8 Schedule_DayOfMonthReg(LadderVm& vm, u8 top) {
  const u32 r = vm.WordOperand(2);
  return Result(vm, top, !vm.bad && T5Schedule_DayOfMonth(RegD(r)));
}
u8 Schedule_MonthOfYearImm(LadderVm& vm, u8 top) {
  const u16 m = vm.Fetch();
  return Result(vm, top, T5Schedule_MonthOfYear(m));
}
u8 Schedule_MonthOfYearReg(LadderVm& vm, u8 top) {
  const u32 r = vm.WordOperand(1);
  return Result(vm, top, !vm.bad && T5Schedule_MonthOfYear(RegW(r)));
}
u8 Schedule_YearImm(LadderVm& vm, u8 top) {
  const u16 first = vm.Fetch();
  const u16 last = vm.Fetch();
  return Result(vm, top, T5Schedule_Year(first, last));
}
u8 Schedule_YearReg(LadderVm& vm, u8 top) {
  const u32 r = vm.WordOperand(2);
  // The pair holds the first year, then the last, both included.
  return Result(vm, top, !vm.bad && T5Schedule_Year(RegW(r), RegW(r + 1)));
}
