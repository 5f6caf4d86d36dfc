// Operand layout of every TIC opcode, shared by the verifier, the image builder
// and the tests. One letter per operand word:
//   b w l q t s  index of an 8-bit / 16-bit / 32-bit / 64-bit / TIME / string variable
//   p program (1..count-1)   S step   T transition   i block instance   c custom function
//   k address-table entry    K lock-flag byte   x any word
//   j absolute jump target (byte offset)   r relative jump (bytes, from the next word)
//   N<k> a count word then that many operands of kind k; M<k> the same with one more
//   Z string literal (length word, then the characters two per word, low byte first)
//   C conversion (d, s, destination type, source type)   G CT item (type, index, offset variable)
//   A sampling settings (8 words, then as many words as word 7 says)
#pragma once
#include <array>

#include "core/types.h"

struct T5TicOps {
  std::array<const char*, 570> layout{};
  T5TicOps() {
    auto set = [this](u32 op, const char* l) { layout[op] = l; };
    auto pair = [&](u32 a, u32 b, const char* l) { set(a, l), set(b, l); };
    // First arithmetic block and its guarded twins.
    pair(1, 110, "ll"), pair(2, 111, "ll"), pair(3, 112, "bb");
    for (u32 op : {4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 113u, 114u, 115u, 116u, 117u, 118u, 120u, 121u}) set(op, "lll");
    pair(10, 283, "ttt"), pair(14, 284, "ttt"), pair(11, 119, "sss");
    for (u32 op : {19u, 20u, 27u, 28u, 31u, 32u, 36u, 37u, 126u, 127u, 134u, 135u, 138u, 139u, 143u, 144u}) set(op, "bll");
    for (u32 op : {21u, 29u, 33u, 38u, 129u, 137u, 142u, 147u}) set(op, "btt");
    for (u32 op : {22u, 30u, 34u, 39u, 128u, 136u, 140u, 145u}) set(op, "bss");
    for (u32 op : {35u, 40u, 141u, 146u, 41u, 42u, 43u, 148u, 149u, 150u}) set(op, "bbb");
    pair(44, 151, "bb"), pair(45, 152, "ll"), pair(46, 153, "ll"), pair(47, 155, "tt"), pair(48, 154, "ss");
    pair(55, 161, "bxl"), pair(56, 162, "lxl"), pair(57, 163, "lxl"), pair(58, 165, "txl"), pair(59, 164, "sxl");
    pair(60, 166, "xlb"), pair(61, 167, "xll"), pair(62, 168, "xll"), pair(63, 256, "xlt"), pair(64, 169, "xls");
    pair(65, 66, "br"), set(67, "r"), pair(68, 234, ""), set(107, "Tb");
    for (u32 op : {187u, 188u, 189u, 190u, 423u}) set(op, "p");
    pair(193, 200, "lp");
    for (u32 op : {196u, 197u, 203u, 204u}) set(op, "bbb");
    pair(205, 207, "C"), set(208, "bS"), set(209, "tS");
    for (u32 op : {257u, 258u, 259u, 525u, 526u, 534u, 506u, 554u, 564u}) set(op, "");
    set(260, "xx");
    for (u32 op : {261u, 262u, 263u, 264u, 265u, 266u, 406u, 407u}) set(op, "b");
    pair(267, 268, "wx"), pair(269, 270, "w"), pair(271, 272, "lxx"), pair(273, 274, "l");
    for (u32 op : {275u, 276u, 277u, 278u, 281u, 282u}) set(op, "t");
    pair(279, 280, "txx");
    set(285, "xNx"), set(286, "cMx"), set(287, "iNx");
    // 64-bit, LREAL, 16-bit and 8-bit families: even guarded, odd plain.
    struct Fam { u32 base; char v; };
    for (Fam f : {Fam{288, 'q'}, Fam{320, 'q'}, Fam{348, 'w'}, Fam{376, 'b'}}) {
      static char same2[4][3] = {"qq", "qq", "ww", "bb"};
      static char same3[4][4] = {"qqq", "qqq", "www", "bbb"};
      static char cmp[4][4] = {"bqq", "bqq", "bww", "bbb"};
      static char rd[4][4] = {"qxl", "qxl", "wxl", "bxl"};
      static char wr[4][4] = {"xlq", "xlq", "xlw", "xlb"};
      const u32 k = f.base == 288 ? 0 : f.base == 320 ? 1 : f.base == 348 ? 2 : 3;
      pair(f.base, f.base + 1, same2[k]);
      for (u32 o : {2u, 4u, 6u, 8u}) pair(f.base + o, f.base + o + 1, same3[k]);
      for (u32 o : {12u, 16u, 18u, 20u}) pair(f.base + o, f.base + o + 1, cmp[k]);
      pair(f.base + 22, f.base + 23, same2[k]);
      pair(f.base + 24, f.base + 25, rd[k]);
      pair(f.base + 26, f.base + 27, wr[k]);
    }
    pair(316, 317, "qxxxx"), pair(318, 319, "q"), pair(404, 405, "bx");
    pair(408, 409, "sZ"), pair(410, 411, "s");
    set(412, "Srrr"), set(413, "rTNS"), set(414, "TNS"), set(415, "TNS"), set(416, "xNS"), set(417, "rTS");
    set(418, "TSS"), set(419, "Sx"), set(420, "Np"), set(421, "xx"), set(422, "lxx");
    const char* ind[6] = {"kb", "kw", "kl", "kq", "kt", "ks"};
    const char* indx[6] = {"xbl", "xwl", "xll", "xql", "xtl", "xsl"};
    for (u32 n = 0; n < 6; ++n) {
      set(424 + n, ind[n]), set(430 + n, ind[n]), set(442 + n, ind[n]), set(448 + n, ind[n]);
      set(456 + n, indx[n]), set(462 + n, indx[n]), set(468 + n, indx[n]), set(474 + n, indx[n]);
    }
    set(436, "kx"), set(437, "kx"), set(438, "kxx"), set(439, "kxx"), set(440, "kxxxx"), set(441, "kZ");
    pair(454, 455, "K"), set(480, "A"), set(481, "b");
    for (u32 b : {482u, 486u}) set(b, "bbb"), set(b + 1, "bbb"), set(b + 2, "bbb"), set(b + 3, "bbb");
    for (u32 b : {490u, 494u}) set(b, "bww"), set(b + 1, "bww"), set(b + 2, "www"), set(b + 3, "www");
    for (u32 b : {498u, 502u}) set(b, "bll"), set(b + 1, "bll"), set(b + 2, "lll"), set(b + 3, "lll");
    for (u32 b : {556u, 560u}) set(b, "bqq"), set(b + 1, "bqq"), set(b + 2, "qqq"), set(b + 3, "qqq");
    set(507, "b"), set(508, "x");
    pair(509, 517, "bbb"), pair(510, 518, "bww"), pair(511, 519, "bll");
    pair(513, 521, "bbb"), pair(514, 522, "wwb"), pair(515, 523, "llb");
    set(527, "xxx"), set(528, "j"), pair(529, 530, "bj");
    for (u32 op : {531u, 532u, 566u, 567u}) set(op, "G");
    set(533, "xx"), set(535, "lNx"), set(536, "c"), set(537, "l"), pair(538, 539, "l");
    pair(540, 541, "xx"), set(542, "x"), set(543, "lNj"), set(544, "jll"), set(545, "xj"), set(546, "x");
    pair(547, 548, "Sx"), set(549, "T"), set(550, "Tj"), set(551, "lj"), set(552, "lxxl"), set(553, "ll");
    set(555, "lll"), set(565, "l"), set(568, "xxxxxx"), set(569, "xx");
  }
};
inline const T5TicOps kT5TicOps{};

// Storage class of a type code: 0 8-bit, 1 16-bit, 2 32-bit, 3 64-bit, 4 TIME, 5 string; -1 none.
constexpr int T5Tic_TypeClass(u32 type) {
  switch (type) {
    case 1: case 10: case 14: return 0;
    case 11: case 15: return 1;
    case 2: case 3: case 16: return 2;
    case 12: case 13: case 17: return 3;
    case 4: return 4;
    case 5: return 5;
    default: return -1;
  }
}
