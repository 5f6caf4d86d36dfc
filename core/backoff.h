// The wait before a retry: `first` after the first failure, twice the last after each
// one more, never more than `most`. The units are the caller's (ticks, seconds): the
// names of its two bounds say which.
#pragma once
#include <cstdint>

constexpr uint32_t BackOff_Next(uint32_t last, uint32_t first, uint32_t most) {
  return last == 0 ? first : last >= most / 2 ? most : 2 * last;
}

// A file the card refused (a data log's, a trend chart's): tried again after 1 s,
// doubling to 16 s, in the free-running counter's 100 us ticks.
constexpr uint32_t BACKOFF_FILE_FIRST_TICKS = 10000, BACKOFF_FILE_MOST_TICKS = 160000;
