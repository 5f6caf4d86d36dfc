// A small non-blocking resolver of IPv4 host addresses: one query in flight for
// the whole controller, advanced one step per call by its caller.
#pragma once
#include <cstddef>

#include "core/types.h"

// One step for `host`; 0 when `dest` holds the address as dotted text (at once
// for a host that is an address already, with nothing asked), 1 while
// the query is out (or another caller's query is), 2 after a step that wants
// another call at once, negative on failure (-1 no usable address, -2 no
// "/etc/resolv.conf", -3 no socket, -5 send failed, -6 no answer within 10 s,
// -7 receive error). After 0 or a failure the resolver is closed again. The
// resolver file is read on the first look-up and again only once it changed.
int dnsResolve(const char* host, char* dest);

// The first IPv4 address of an answer to query `id` whose question took
// `questionLen` bytes, as 4 bytes first octet first; false when the answer has
// none or is not the answer to that query. Reads stay inside `size` bytes.
bool Dns_ParseAnswer(const u8* msg, size_t size, u16 id, size_t questionLen, u8 addr[4]);
// Builds the query for `host` with transaction `id` into `out` (room `size`);
// its length, or 0 when the name does not fit or has an empty or long label.
size_t Dns_BuildQuery(const char* host, u16 id, u8* out, size_t size);

// Test hooks: the tick (100 us) the answer timer reads (FPGA_GetFrt by default)
// and the resolver's reset to its start (closed, transaction counter 1).
void Dns_SetTickSource(u32 (*tick)());
void Dns_Reset();
