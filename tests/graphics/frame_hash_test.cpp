// Pictures of the drawing primitives held to their hashes: blocks, runs, lines,
// rounded shapes, polygons, arcs and bitmaps of every form, at clip edges, odd
// widths and alignments, one-pixel sizes, through copy and XOR. The drawing code
// may get faster; every pixel it draws stays as it is.
// A changed hash prints the case and the new value.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphics/vdr.h"
#include "tests/graphics/gfx_fixture.h"

// The tests compile in batches: this file's helpers keep to its own namespace.
namespace frame_hash_test {
namespace {

// The page is read as one unbroken run of 16-bit pixels, VDR_MAX_W * VDR_MAX_H of them with no gap
// between rows; the clearing loop and the hash both count on that.
u16* Page(GDI_DC* dc) { return reinterpret_cast<u16*>(dc->page); }

// This is 64-bit FNV-1a, XOR first and multiply second, over the whole page and not just the clip
// area. A stray pixel far outside a shape therefore changes the result as surely as a wrong one
// inside it. Any change to the constants, the order of the two steps or the range makes the kept
// hashes worthless.
u64 Fnv(const GDI_DC* dc) {
  const u8* p = reinterpret_cast<const u8*>(dc->page);
  u64 h = 0xcbf29ce484222325ull;
  // There are two bytes to a pixel, taken in memory order, so the kept values hold for one byte
  // order of the page.
  for (u32 i = 0; i < VDR_MAX_W * VDR_MAX_H * 2; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Source pixels of the test bitmaps, neither constant nor regular.
u8 Noise(u32 i) { return static_cast<u8>((i * 2654435761u) >> 13); }

// The constructor builds the source data once, and the cases share it. Its contents are as much a
// part of the kept hashes as the drawing code: another noise offset, packet length or picture size
// changes the bitmap pictures.
struct Bitmaps {
  std::vector<u8> mono, p4, p8, p16, padded, p16t, zero, byteRle, wordRle, spans;
  // The width is odd and no multiple of 8 on purpose of coverage: a 1-bit row takes (45 + 7) / 8 =
  // 6 bytes with 3 bits left over, and a 4-bit row (45 + 1) / 2 = 23 bytes with half a byte left
  // over.
  static constexpr u16 W = 45, H = 19;
  static constexpr u16 kTrans = 0xF81F;
  Bitmaps() {
    mono.resize(((W + 7) / 8) * H);
    p4.resize(((W + 1) / 2) * H);
    p8.resize(W * H);
    p16.resize(W * H * 2);
    p16t.resize(W * H * 2);
    for (u32 i = 0; i < mono.size(); ++i) mono[i] = Noise(i);
    for (u32 i = 0; i < p4.size(); ++i) p4[i] = Noise(i + 7);
    for (u32 i = 0; i < p8.size(); ++i) p8[i] = Noise(i + 11);
    // Rows here are 90 + 6 = 96 bytes. The padding holds noise too, so a reader that steps by the
    // width instead of the row length shows up in the picture.
    padded.resize((W * 2 + 6) * H);
    for (u32 i = 0; i < padded.size(); ++i) padded[i] = Noise(i + 13);
    for (u32 i = 0; i < W * H; ++i) {
      LE_Put16(&p16[2 * i], static_cast<u16>(Noise(i) << 8 | Noise(i + 3)));
      // Columns 0, 1, 7, 8 and so on up to 42, 43 are transparent, and so are rows 0, 5, 10 and 15
      // from end to end. The other rows hold visible stretches of five pixels and a single one in
      // the last column, so the transparent forms meet empty rows, short stretches and a stretch
      // that touches the row end.
      const bool hole = (i % W) % 7 < 2 || (i / W) % 5 == 0;
      LE_Put16(&p16t[2 * i], hole ? kTrans : static_cast<u16>(Noise(i) << 8 | Noise(i + 5)));
    }
    // Zero escape over the 8-bit rows: zero runs and 0xFF runs among bytes.
    for (u32 i = 0; i < p8.size();) {
      // The byte after the zero gives the run: high bit set for 0xFF, clear for zero, with the
      // length below it. At i = 3 it is 0x85 and stands for 5 pixels; at i = 32 it is 0x06 and
      // stands for 6. The last escape starts at 844 and ends at 850, within the 855 pixels.
      if (i % 29 == 3) {
        zero.push_back(0);
        zero.push_back(static_cast<u8>(i % 2 ? 0x85 : 0x06));
        i += i % 2 ? 5 : 6;
      } else {
        // Setting the low bit keeps a literal from being 0, which would be taken for the start of
        // an escape. The decoded picture thus differs from the plain 8-bit one, and their hashes
        // are not meant to agree.
        zero.push_back(static_cast<u8>(p8[i] | 1));
        ++i;
      }
    }
    // Byte runs and literals over the 8-bit rows.
    for (u32 i = 0; i < p8.size();) {
      // A set high bit marks a run of (low bits + 3) copies, so 0x84 gives 7; otherwise the
      // control byte is a literal count less one. From 0 the packets go run to 7, literal to 12,
      // run to 19. They take no notice of rows: the literal over pixels 43 to 47 crosses from row
      // 0 into row 1.
      if (i % 3 == 0) {
        byteRle.push_back(0x80 | 4);  // 7 copies
        byteRle.push_back(p8[i]);
        i += 7;
      } else {
        const u32 n = std::min<u32>(5, static_cast<u32>(p8.size()) - i);
        byteRle.push_back(static_cast<u8>(n - 1));
        byteRle.insert(byteRle.end(), p8.begin() + i, p8.begin() + i + n);
        i += n;
      }
    }
    // The closing 0xFF stands where a control byte would. The packets above use only 0x84 and
    // values up to 4 there, so it can't be mistaken for one of them, though literal data may hold
    // the same byte.
    byteRle.push_back(0xFF);
    // Word runs and literals over the transparent 16-bit rows.
    for (u32 i = 0; i < W * H;) {
      // The scheme is that of the byte runs, but counted in 16-bit words: 0x82 is 5 copies of the
      // two bytes that follow, and a literal control of 8 is followed by 9 words, 18 bytes. The
      // positions run 0, 5, 14, 23, 32 and then repeat every 32, so the last literal ends exactly
      // at 855.
      if (i % 4 == 0) {
        wordRle.push_back(0x80 | 2);  // 5 copies
        wordRle.push_back(p16t[2 * i]);
        wordRle.push_back(p16t[2 * i + 1]);
        i += 5;
      } else {
        const u32 n = std::min<u32>(9, W * H - i);
        wordRle.push_back(static_cast<u8>(n - 1));
        wordRle.insert(wordRle.end(), p16t.begin() + 2 * i, p16t.begin() + 2 * (i + n));
        i += n;
      }
    }
    wordRle.push_back(0xFF);
    // The span form a stored transparent 16-bit bitmap is kept in.
    DIB d = Dib(16, W * 2, p16t, 0);
    // Flag 1 marks the bitmap as transparent, which is what makes the unpacker turn the raw pixels
    // into spans. It has to be set before the call.
    d.flags = 1;
    std::vector<u8> work(W * H * 3);
    u32 len = 0;
    const u8* s = VDR_BmpUnpack(&d, work.data(), static_cast<u32>(work.size()), &len);
    // The result is copied because the work buffer ends with the constructor. On a null result the
    // vector stays empty, and the test checks for that before it draws anything.
    if (s) spans.assign(s, s + len);
  }
  // Each form starts from the same size and colours, and the caller then changes the fields its
  // case is about. The row length is that of the unpacked rows, also for the compressed forms. The
  // transparent colour alone does not make a bitmap transparent; the forms that need it set flags
  // themselves.
  static DIB Dib(u8 bpp, u16 rowBytes, const std::vector<u8>& data, u8 compression) {
    DIB d = TestDib(W, H, bpp, rowBytes, data, compression);
    d.fgColor = static_cast<i16>(0x3A6F);
    d.bgColor = static_cast<i16>(0xC218);
    d.transColor = kTrans;
    return d;
  }
};

// The text is the key into the table of kept hashes, so it must be unique and match its entry
// letter for letter. The drawing function runs long after the loop that made it has ended, which
// is why the cases capture their values by copy.
struct Case {
  std::string what;
  std::function<void(GDI_DC*)> draw;
};

// Nothing is drawn here; the list is built first and run by the test. A new case needs a line in
// the table of hashes, and a case that is taken out or renamed needs its line changed as well, or
// the test fails.
std::vector<Case> Cases(const Bitmaps& bm) {
  std::vector<Case> c;
  const i16 ink = static_cast<i16>(0x7BE5), fill = static_cast<i16>(0x2C91);

  // Blocks straight through the driver: one-pixel, odd and even widths and
  // starts, widths about the short-run limit, whole rows.
  for (i16 x : {0, 1, 2, 3, 797, 798, 799})
    for (i16 w : {1, 2, 3})
      if (x + w <= 800)
        c.push_back({"fill x" + std::to_string(x) + " w" + std::to_string(w),
                     [x, w](GDI_DC* dc) { VDR_FillRect(dc, x, 5, w, 3, static_cast<i16>(0x1357)); }});
  // These widths sit on and beside powers of two, where a fill that works in larger units changes
  // its path. The names put the width first, which keeps "fill w1 x1" apart from "fill x1 w1"
  // above: they draw at other heights and have other hashes.
  for (i16 w : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 66, 127, 128, 129, 401, 799, 800})
    for (i16 x : {0, 1, 10, 11})
      c.push_back({"fill w" + std::to_string(w) + " x" + std::to_string(x), [x, w](GDI_DC* dc) {
                     // The width is cut here so that the fill ends at the page's right edge. For x
                     // = 10 both 799 and 800 become 790, so those two cases draw the same picture
                     // and share a hash.
                     const i16 ww = static_cast<i16>(std::min<i32>(w, 800 - x));
                     VDR_FillRect(dc, x, 7, ww, 1, static_cast<i16>(0x2468));
                     VDR_FillRect(dc, x, 20, ww, 9, static_cast<i16>(0x1357));
                   }});
  c.push_back({"fill whole page", [](GDI_DC* dc) { VDR_FillRect(dc, 0, 0, 800, 480, static_cast<i16>(0x0F0F)); }});
  c.push_back({"fill whole rows", [](GDI_DC* dc) { VDR_FillRect(dc, 0, 100, 800, 3, static_cast<i16>(0x0F0F)); }});
  c.push_back({"fill last pixel", [](GDI_DC* dc) { VDR_FillRect(dc, 799, 479, 1, 1, static_cast<i16>(0x0F0F)); }});
  for (i16 w : {1, 2, 5, 64, 100})
    c.push_back({"scan line w" + std::to_string(w), [w](GDI_DC* dc) {
                   VDR_ScanLine(dc, 3, 9, w, static_cast<i16>(0x4321));
                   // The right end stays put while the start moves with the width: w = 5 starts at
                   // 695 and w = 64 at 636, so odd and even starts both come up.
                   VDR_ScanLine(dc, 700 - w, 10, w, static_cast<i16>(0x4321));
                 }});

  // Rectangles through the context, the clip cutting them on every side.
  for (u16 pen : {0, 1, 2, 3, 5})
    for (bool filled : {false, true})
      for (i16 style : {1, 2, 3}) {
        // With neither an outline nor a fill there would be no picture to hold.
        if (pen == 0 && !filled) continue;
        c.push_back({"rect pen" + std::to_string(pen) + " style" + std::to_string(style) + (filled ? " filled" : ""),
                     [=](GDI_DC* dc) {
                       // Pen 0 stands for no outline and is asked for as style 0 with width 1, so
                       // its three style cases share one hash. The table also shows the styles
                       // differing at width 1 only; from width 2 up they give the same picture.
                       GDI_SetPen(dc, pen ? style : 0, pen ? pen : 1, ink);
                       GDI_SetFillColor(dc, filled ? fill : GDI_NOFILL);
                       GDI_Rectangle(dc, 10, 10, 100, 60);
                       // This one overlaps the first rectangle from x 95 to 100, so in the filled
                       // cases its fill covers part of the first one's outline and the drawing
                       // order counts.
                       GDI_Rectangle(dc, 95, 15, 150, 140);   // cut right and bottom
                       GDI_Rectangle(dc, 0, 0, 30, 30);       // cut left and top
                       // The right and bottom coordinates lie one past the shape, so a box from 60
                       // to 61 is a single pixel. With the wider pens the outline is broader than
                       // this box and the two after it.
                       GDI_Rectangle(dc, 60, 70, 61, 71);     // one pixel
                       GDI_Rectangle(dc, 70, 70, 73, 100);    // narrow
                       GDI_Rectangle(dc, 75, 70, 79, 71);     // flat
                     }});
      }
  // Lines of every direction and pen width, patterned pens and XOR among them.
  for (u16 w : {1, 2, 3, 4, 6, 9})
    for (i16 style : {1, 2, 3})
      for (i16 rop : {4, 2}) {
        // XOR is held for widths 1 to 3 only; the table has no XOR entries for the wider pens.
        if (rop == 2 && w > 3) continue;
        c.push_back({"lines w" + std::to_string(w) + " style" + std::to_string(style) + " rop" + std::to_string(rop),
                     [=](GDI_DC* dc) {
                       GDI_SetROP(dc, rop);
                       GDI_SetPen(dc, style, w, ink);
                       GDI_SetFillColor(dc, GDI_NOFILL);
                       // The first eight ends go round the compass, and those with a coordinate of
                       // 2 fall just outside the clip, which starts at x 3 and y 4. Then come
                       // steep and shallow slopes, very short lines, one end beyond the right clip
                       // edge and one off the page itself.
                       const i16 ends[][2] = {{148, 70}, {148, 139}, {70, 139}, {2, 139}, {2, 70}, {2, 2},
                                              {70, 2},  {148, 2},   {130, 5}, {97, 139}, {5, 100}, {71, 71},
                                              {75, 70}, {70, 74},   {160, 90}, {-10, 40}};
                       for (const auto& e : ends) {
                         // Each line starts again from (70, 70), so the lines overlap there. Under
                         // XOR a pixel drawn twice goes back to the background, which makes the
                         // hash sensitive to how often a pixel is drawn and not just to which
                         // pixels are.
                         GDI_MoveTo(dc, 70, 70);
                         GDI_LineTo(dc, e[0], e[1]);
                       }
                     }});
      }
  // Needles: one pixel wide rays at every few degrees, as dials draw them.
  c.push_back({"needles", [=](GDI_DC* dc) {
                 GDI_SetPen(dc, 1, 1, ink);
                 for (int i = 0; i < 72; ++i) {
                   // The step is 5 degrees in radians, and its rounding matters: 18 steps come to
                   // slightly more than a quarter turn, so the cosine is a tiny negative number
                   // and x is cut from 74.999... to 74. A more exact constant would give 75 and
                   // another picture.
                   const double a = i * 0.0872664626;
                   GDI_MoveTo(dc, 75, 70);
                   // The sine is subtracted because y grows downwards. The cast drops the
                   // fraction: at i = 1 the end (134.77, 64.77) becomes (134, 64). Rounding to
                   // nearest would move many of the needles.
                   GDI_LineTo(dc, static_cast<i16>(75 + 60 * std::cos(a)), static_cast<i16>(70 - 60 * std::sin(a)));
                 }
               }});
  // Ellipses, circles and rounded rectangles: pens thin and wide, fills of the
  // pen's colour and of another, patterned outlines, cut by the clip.
  for (u16 w : {0, 1, 2, 4, 7})
    for (int fillKind : {0, 1, 2})
      for (i16 style : {1, 2}) {
        // Without a pen the style has no effect, so only style 1 is kept, and without a fill as
        // well nothing would be drawn.
        if (w == 0 && (fillKind == 0 || style == 2)) continue;
        c.push_back({"round w" + std::to_string(w) + " fill" + std::to_string(fillKind) + " style" + std::to_string(style),
                     [=](GDI_DC* dc) {
                       GDI_SetPen(dc, w ? style : 0, w ? w : 1, ink);
                       // Kind 1 fills in the pen's own colour, so gaps in a patterned outline
                       // vanish into the fill. The table bears this out: with fill1, width 0 and
                       // both styles of width 1 have the same hash.
                       GDI_SetFillColor(dc, fillKind == 0 ? GDI_NOFILL : fillKind == 1 ? ink : fill);
                       // This box is 61 by 41 and the next one 40 by 40, so both an odd and an
                       // even size are drawn, which place their centres differently.
                       GDI_Ellipse(dc, 10, 10, 71, 51);
                       GDI_Ellipse(dc, 80, 10, 120, 50);
                       GDI_Ellipse(dc, 120, 100, 171, 171);  // cut
                       GDI_Ellipse(dc, -5, 90, 30, 125);     // cut
                       GDI_Ellipse(dc, 60, 60, 63, 64);      // tiny
                       GDI_RoundRect(dc, 10, 60, 90, 110, 20, 14);
                       // The corner size equals the box, 50 by 40, so no straight side is left
                       // between the corners.
                       GDI_RoundRect(dc, 95, 55, 145, 95, 50, 40);
                       GDI_RoundRect(dc, 30, 112, 160, 150, 9, 9);  // cut
                     }});
      }
  // Arcs, pies and chords over a sweep of start and end points.
  for (u16 w : {1, 3})
    for (bool filled : {false, true})
      c.push_back({"arcs w" + std::to_string(w) + (filled ? " filled" : ""), [=](GDI_DC* dc) {
                     GDI_SetPen(dc, 1, w, ink);
                     GDI_SetFillColor(dc, filled ? fill : GDI_NOFILL);
                     GDI_Arc(dc, 5, 5, 66, 56, 60, 5, 5, 50);
                     GDI_Pie(dc, 70, 5, 140, 66, 140, 30, 70, 30);
                     // The two points are opposite corners of the box, so the line between them
                     // runs through its centre and the slice is half of the ellipse.
                     GDI_PieNS(dc, 10, 70, 70, 130, 10, 130, 70, 70);
                     GDI_Chord(dc, 80, 70, 150, 140, 150, 100, 80, 72);
                     GDI_Pie(dc, 120, 110, 180, 170, 180, 140, 150, 110);  // cut
                   }});
  // The same arcs again further on (a dial's scale on every paint), under copy and XOR.
  for (i16 rop : {4, 2})
    for (u16 w : {1, 3})
      c.push_back({"arcs twice w" + std::to_string(w) + " rop" + std::to_string(rop), [=](GDI_DC* dc) {
                     GDI_SetROP(dc, rop);
                     GDI_SetPen(dc, 1, w, ink);
                     GDI_SetFillColor(dc, fill);
                     // The shift of 9 overlaps the first shapes and the shift of 95 takes the arc
                     // across the right and bottom clip edges. The pie moves in x only, and at 95
                     // it starts at x 165, wholly to the right of the clip. Odd shifts also swap
                     // odd and even starts, so an outline kept from the first round has to hold up
                     // at another place.
                     for (i16 d : {0, 9, 95}) {
                       GDI_Arc(dc, 5 + d, 5 + d, 66 + d, 56 + d, 60 + d, 5 + d, 5 + d, 50 + d);
                       GDI_Pie(dc, 70 + d, 5, 140 + d, 66, 140 + d, 30, 70 + d, 30);
                     }
                   }});
  // Polygons: outlines and fills, convex and not, cut by the clip; the fills'
  // spans drawn with the pen's width.
  for (u16 w : {1, 2, 3})
    for (i16 rop : {4, 2})
      for (bool filled : {false, true}) {
        std::string what = std::string("polygons") + (filled ? " filled" : "");
        // Width 1 under copy keeps the bare names "polygons" and "polygons filled"; the table
        // looks them up in that form.
        if (w > 1 || rop != 4) what += " w" + std::to_string(w) + " rop" + std::to_string(rop);
        c.push_back({what, [=](GDI_DC* dc) {
                     GDI_SetROP(dc, rop);
                     GDI_SetPen(dc, 1, w, ink);
                     GDI_SetFillColor(dc, fill);
                     // The numbers are x, y pairs, and the count passed below is in points: 10 for
                     // these 20 numbers. The star's inner corners give some rows two separate
                     // spans, the triangle reaches past the right and bottom clip edges, and the
                     // needle is a slanting sliver a few pixels wide.
                     const i16 star[] = {75, 5, 90, 55, 145, 60, 100, 90, 120, 140, 75, 110, 30, 140, 50, 90, 5, 60, 60, 55};
                     const i16 tri[] = {130, 100, 175, 160, 100, 150};
                     const i16 needle[] = {20, 120, 22, 118, 70, 75, 68, 77};
                     if (filled) {
                       GDI_FillPolygon(dc, star, 10);
                       GDI_FillPolygon(dc, tri, 3);
                       GDI_FillPolygon(dc, needle, 4);
                     } else {
                       GDI_Polygon(dc, star, 10);
                       GDI_Polygon(dc, tri, 3);
                       GDI_Polygon(dc, needle, 4);
                     }
                   }});
      }

  // Bitmaps of every form, whole, cut by the clip on each side and from a
  // source offset, at odd and even x.
  struct Form {
    const char* what;
    DIB dib;
  };
  std::vector<Form> forms;
  const u16 W = Bitmaps::W;
  forms.push_back({"1-bit", Bitmaps::Dib(1, (W + 7) / 8, bm.mono, 0)});
  DIB m = Bitmaps::Dib(1, (W + 7) / 8, bm.mono, 0);
  // A background of -1 leaves the clear bits undrawn without the transparent flag. The table keeps
  // this apart from the flagged form below: their hashes differ although both have the same
  // background.
  m.bgColor = -1;
  forms.push_back({"1-bit clear bits left out", m});
  DIB mt = Bitmaps::Dib(1, (W + 7) / 8, bm.mono, 0);
  mt.bgColor = -1;
  mt.flags = 1;
  forms.push_back({"1-bit transparent", mt});
  DIB mt2 = Bitmaps::Dib(1, (W + 7) / 8, bm.mono, 0);
  // Here the clear bits are left out because their colour equals the transparent one. The picture
  // must come out the same as with -1 and the flag, and the two forms do share their hashes.
  mt2.bgColor = static_cast<i16>(Bitmaps::kTrans);
  mt2.flags = 1;
  forms.push_back({"1-bit background transparent", mt2});
  forms.push_back({"4-bit", Bitmaps::Dib(4, (W + 1) / 2, bm.p4, 0)});
  DIB t4 = Bitmaps::Dib(4, (W + 1) / 2, bm.p4, 0);
  t4.flags = 1;
  // The shared transparent colour is replaced by that of palette entry 5, so pixels with the value
  // 5 are the ones to drop out.
  t4.transColor = VDR_Palette16(5);
  forms.push_back({"4-bit transparent", t4});
  forms.push_back({"8-bit", Bitmaps::Dib(8, W, bm.p8, 0)});
  DIB t8 = Bitmaps::Dib(8, W, bm.p8, 0);
  t8.flags = 1;
  // Taking the colour of a byte that is in the bitmap makes sure at least one pixel is
  // transparent.
  t8.transColor = VDR_Palette256(bm.p8[3]);
  forms.push_back({"8-bit transparent", t8});
  forms.push_back({"8-bit zero escape", Bitmaps::Dib(8, W, bm.zero, 1)});
  forms.push_back({"8-bit byte runs", Bitmaps::Dib(8, W, bm.byteRle, 2)});
  forms.push_back({"16-bit", Bitmaps::Dib(16, W * 2, bm.p16, 0)});
  DIB wide = Bitmaps::Dib(16, W * 2 + 6, bm.padded, 0);  // rows with padding
  forms.push_back({"16-bit padded rows", wide});
  DIB off = Bitmaps::Dib(16, W * 2, bm.p16, 0);
  off.colOffset = 3;
  forms.push_back({"16-bit column offset", off});
  // Depth, flag and compression are the same as for the raw pixels that were unpacked into these
  // spans; the data alone differs. Raw transparent pixels can't simply be put in their place.
  DIB sp = Bitmaps::Dib(16, W * 2, bm.spans, 0);
  sp.flags = 1;
  forms.push_back({"16-bit spans", sp});
  DIB wr = Bitmaps::Dib(16, W * 2, bm.wordRle, 3);
  wr.flags = 1;
  forms.push_back({"16-bit word runs transparent", wr});
  // The same stream without the flag: the holes are now drawn in the transparent colour like any
  // other pixel.
  DIB wr0 = Bitmaps::Dib(16, W * 2, bm.wordRle, 3);
  forms.push_back({"16-bit word runs", wr0});
  for (const Form& f : forms)
    for (i16 rop : {4, 2})
      c.push_back({std::string("bitmap ") + f.what + " rop" + std::to_string(rop), [f, rop](GDI_DC* dc) {
                     GDI_SetROP(dc, rop);
                     // Each entry is x, y, source column and source row. The source columns other
                     // than 0 are odd, so a 4-bit row starts in the middle of a byte and a 1-bit
                     // row away from its first bit.
                     const i16 at[][4] = {{10, 10, 0, 0},  {61, 10, 0, 0},   {10, 40, 5, 3},  {61, 40, 7, 2},
                                          {-7, 70, 0, 0},  {140, 70, 0, 0},  {60, -6, 0, 0},  {60, 130, 0, 0},
                                          {100, 100, 1, 1}};
                     for (const auto& a : at)
                       GDI_WriteDIB(dc, a[0], a[1], static_cast<i16>(f.dib.width - a[2]), static_cast<i16>(f.dib.height - a[3]),
                                    &f.dib, a[2], a[3]);
                     // The driver call takes the source offset before the bitmap, the context call
                     // after it. These three go to places outside the clip: one pixel, a strip
                     // three columns wide over the full height, and the last row alone, which
                     // starts at pixel 18 * 45 = 810 of a packed stream.
                     VDR_WriteDIB(dc, 200, 200, 1, 1, 0, 0, &f.dib);
                     VDR_WriteDIB(dc, 201, 210, 3, 19, 2, 0, &f.dib);
                     VDR_WriteDIB(dc, 300, 200, 45, 1, 0, 18, &f.dib);
                   }});
  return c;
}

// Entries are found by name, so their order is free. Should a name stand twice, the later entry
// counts.
struct Expected {
  const char* what;
  u64 hash;
};

// Hashes of the pictures as the drawing code makes them (the page cleared to
// 0xA514 and clipped to (3, 4)..(152, 143) inclusive before each case).
constexpr Expected kExpected[] = {
    {"fill x0 w1", 0xce70282cbed2e7c8ull},
    {"fill x0 w2", 0xea34e994f96ac389ull},
    {"fill x0 w3", 0x67d647cf27db1e24ull},
    {"fill x1 w1", 0x099d21e16774e178ull},
    {"fill x1 w2", 0xb51b21c008dfb739ull},
    {"fill x1 w3", 0xea1fb4be4eedd9c4ull},
    {"fill x2 w1", 0x4685d0fc9de99030ull},
    {"fill x2 w2", 0xa5ad53855e245659ull},
    {"fill x2 w3", 0x7ab0cf5c95db65acull},
    {"fill x3 w1", 0x2b48e9cf2f3ee960ull},
    {"fill x3 w2", 0x4086987891ba6b49ull},
    {"fill x3 w3", 0xfdfab61ddcdcdf0cull},
    {"fill x797 w1", 0x7429d888a5641008ull},
    {"fill x797 w2", 0xd99299ae935a2199ull},
    {"fill x797 w3", 0x978af72df24088d4ull},
    {"fill x798 w1", 0xa8af2f218cc19b00ull},
    {"fill x798 w2", 0xff4a1166cfbfa339ull},
    {"fill x799 w1", 0x03b78fa10ae5e570ull},
    {"fill w1 x0", 0xe24ab2229aca8033ull},
    {"fill w1 x1", 0x0dc6cdb7f3937d6bull},
    {"fill w1 x10", 0x4aee0194089ef5dbull},
    {"fill w1 x11", 0x1f3eaa4258b44c13ull},
    {"fill w2 x0", 0x7393a1f033c49291ull},
    {"fill w2 x1", 0x2c58a00f93f79cc1ull},
    {"fill w2 x10", 0x020580d629f30001ull},
    {"fill w2 x11", 0xb9baf0659a4d3871ull},
    {"fill w3 x0", 0x47bd445c07fdbd4full},
    {"fill w3 x1", 0x6e91059627c989d7ull},
    {"fill w3 x10", 0xb69fd3c2ca27ba77ull},
    {"fill w3 x11", 0x5743d20d5f14ec7full},
    {"fill w4 x0", 0xac18307f92c238edull},
    {"fill w4 x1", 0x7236f1872fb2045dull},
    {"fill w4 x10", 0x149962aaf521072dull},
    {"fill w4 x11", 0xfb982268d7a1769dull},
    {"fill w5 x0", 0x0d1149346626a1dbull},
    {"fill w5 x1", 0x3f5b7aebb53fece3ull},
    {"fill w5 x10", 0xf11ea6d78ab5ed43ull},
    {"fill w5 x11", 0x89d34eb51d29a6cbull},
    {"fill w7 x0", 0xa2c48b3425009797ull},
    {"fill w7 x1", 0xc70a2eb33b9573efull},
    {"fill w7 x10", 0xbc383d191aab6e3full},
    {"fill w7 x11", 0xfe9a5deb82ab6897ull},
    {"fill w8 x0", 0x7f31538f6b0c0995ull},
    {"fill w8 x1", 0x33104a29b1ff09b5ull},
    {"fill w8 x10", 0x2bf014635b39a355ull},
    {"fill w8 x11", 0x6952f9390724e135ull},
    {"fill w9 x0", 0x5d076c4073e85923ull},
    {"fill w9 x1", 0xcff3555b9de6317bull},
    {"fill w9 x10", 0x54767b7de08f108bull},
    {"fill w9 x11", 0xa4784c3f1c5bfde3ull},
    {"fill w15 x0", 0x05e7815138af4007ull},
    {"fill w15 x1", 0x779fde98a5cabd3full},
    {"fill w15 x10", 0x2cacb499236a92afull},
    {"fill w15 x11", 0x901c1269f17c42e7ull},
    {"fill w16 x0", 0x7f193ed5f63ac2c5ull},
    {"fill w16 x1", 0x671cf87866abc745ull},
    {"fill w16 x10", 0xd061844667bd5745ull},
    {"fill w16 x11", 0xec4e6d1f030324c5ull},
    {"fill w17 x0", 0xbeaac67363283893ull},
    {"fill w17 x1", 0x8f045f40420b5bcbull},
    {"fill w17 x10", 0xbd8dd9d1f75e183bull},
    {"fill w17 x11", 0x0ffd9d094cc62df3ull},
    {"fill w31 x0", 0xf31b6ae7cbb6a6e7ull},
    {"fill w31 x1", 0x1d118bb472e65f1full},
    {"fill w31 x10", 0xe4c1a9f873d9228full},
    {"fill w31 x11", 0x4fb6ad58e9f16147ull},
    {"fill w32 x0", 0x84cca9eb64f055e5ull},
    {"fill w32 x1", 0xf65d49dc2b57b2e5ull},
    {"fill w32 x10", 0xde0c1f580efd4ae5ull},
    {"fill w32 x11", 0xc0c9e44ce358fbe5ull},
    {"fill w33 x0", 0xcf2a1142a0bb68f3ull},
    {"fill w33 x1", 0xcec39f9e51ab072bull},
    {"fill w33 x10", 0x44da705a2a58199bull},
    {"fill w33 x11", 0xbab41e12df4814d3ull},
    {"fill w63 x0", 0x16392756684470a7ull},
    {"fill w63 x1", 0xe837f151c3a36cdfull},
    {"fill w63 x10", 0xcb67ffbcc6caec4full},
    {"fill w63 x11", 0x506ed963d3be9507ull},
    {"fill w64 x0", 0x6e8648f91b57dfa5ull},
    {"fill w64 x1", 0x7269321704966da5ull},
    {"fill w64 x10", 0xd0e77aabcf7bf5a5ull},
    {"fill w64 x11", 0x7245fdbf65820da5ull},
    {"fill w65 x0", 0xe73eaef211bf0fb3ull},
    {"fill w65 x1", 0x4b1b73208c2b54ebull},
    {"fill w65 x10", 0x062be0b2ba7e9b5bull},
    {"fill w65 x11", 0x9136459dfc19c393ull},
    {"fill w66 x0", 0xe7396e3a6badd911ull},
    {"fill w66 x1", 0x176263ade8afcf41ull},
    {"fill w66 x10", 0x8abb807558e33481ull},
    {"fill w66 x11", 0x559895ba3fd400f1ull},
    {"fill w127 x0", 0x08a1162645719e27ull},
    {"fill w127 x1", 0x373e4912f5b5325full},
    {"fill w127 x10", 0x97046cc19e3cabcfull},
    {"fill w127 x11", 0x61cfa684c90a7687ull},
    {"fill w128 x0", 0x7eff1a83d993fc25ull},
    {"fill w128 x1", 0x3566ed719b2c2225ull},
    {"fill w128 x10", 0xc3d5ce46e47a2c25ull},
    {"fill w128 x11", 0xf1d355c8b00d7225ull},
    {"fill w129 x0", 0x4ac8a1fa4fc52933ull},
    {"fill w129 x1", 0x9352115cd694506bull},
    {"fill w129 x10", 0x0d6440bd79708edbull},
    {"fill w129 x11", 0x87c357dfeab77f13ull},
    {"fill w401 x0", 0xf853537488dab393ull},
    {"fill w401 x1", 0x1fd2ea67c4b254cbull},
    {"fill w401 x10", 0xda6abf6fec73633bull},
    {"fill w401 x11", 0x623d9459918246f3ull},
    {"fill w799 x0", 0xb8604177a51f0ce7ull},
    {"fill w799 x1", 0xbee8c1a42974411full},
    {"fill w799 x10", 0x2c460264cd1ea749ull},
    {"fill w799 x11", 0x60d058a1b47df2abull},
    {"fill w800 x0", 0xe8bdb80ba609abe5ull},
    {"fill w800 x1", 0xbee8c1a42974411full},
    {"fill w800 x10", 0x2c460264cd1ea749ull},
    {"fill w800 x11", 0x60d058a1b47df2abull},
    {"fill whole page", 0x4eaf604a1db5fb25ull},
    {"fill whole rows", 0x825b87c07db401e5ull},
    {"fill last pixel", 0x995a2c44cf001cc8ull},
    {"scan line w1", 0xc10ef474b2ba5849ull},
    {"scan line w2", 0x37e11fe2dacc838dull},
    {"scan line w5", 0xc09afd9299ed5b79ull},
    {"scan line w64", 0x25dc9e1b0fa6b425ull},
    {"scan line w100", 0x125fb33fb20436d5ull},
    {"rect pen0 style1 filled", 0x84e036a9f6dca3c3ull},
    {"rect pen0 style2 filled", 0x84e036a9f6dca3c3ull},
    {"rect pen0 style3 filled", 0x84e036a9f6dca3c3ull},
    {"rect pen1 style1", 0xa913b9204f399432ull},
    {"rect pen1 style2", 0x2a9d26746ef132f5ull},
    {"rect pen1 style3", 0x95dfdb03007772edull},
    {"rect pen1 style1 filled", 0xe2f4ff6f9b7ddbb6ull},
    {"rect pen1 style2 filled", 0x22f56ebd8bf39133ull},
    {"rect pen1 style3 filled", 0x6a296c21e52383c3ull},
    {"rect pen2 style1", 0xc558d9174adb8a3dull},
    {"rect pen2 style2", 0xc558d9174adb8a3dull},
    {"rect pen2 style3", 0xc558d9174adb8a3dull},
    {"rect pen2 style1 filled", 0xf3d76f1a16ec8a11ull},
    {"rect pen2 style2 filled", 0xf3d76f1a16ec8a11ull},
    {"rect pen2 style3 filled", 0xf3d76f1a16ec8a11ull},
    {"rect pen3 style1", 0x3b645052bd6d5c1aull},
    {"rect pen3 style2", 0x3b645052bd6d5c1aull},
    {"rect pen3 style3", 0x3b645052bd6d5c1aull},
    {"rect pen3 style1 filled", 0x1050b070f114fd26ull},
    {"rect pen3 style2 filled", 0x1050b070f114fd26ull},
    {"rect pen3 style3 filled", 0x1050b070f114fd26ull},
    {"rect pen5 style1", 0x93f14e7a9198acedull},
    {"rect pen5 style2", 0x93f14e7a9198acedull},
    {"rect pen5 style3", 0x93f14e7a9198acedull},
    {"rect pen5 style1 filled", 0xbef8481afbb763aaull},
    {"rect pen5 style2 filled", 0xbef8481afbb763aaull},
    {"rect pen5 style3 filled", 0xbef8481afbb763aaull},
    {"lines w1 style1 rop4", 0x26c8f04ea2b1df91ull},
    {"lines w1 style1 rop2", 0x319bee1f0b6c40c9ull},
    {"lines w1 style2 rop4", 0xf3f938ab63b48e4aull},
    {"lines w1 style2 rop2", 0x2dcccfcbb4e1faf9ull},
    {"lines w1 style3 rop4", 0xa3a4f9e5e85ea745ull},
    {"lines w1 style3 rop2", 0xb44d7ab819a24e8dull},
    {"lines w2 style1 rop4", 0xe7a73c72bee8eaddull},
    {"lines w2 style1 rop2", 0x33cfe722ce0413f9ull},
    {"lines w2 style2 rop4", 0xe7a73c72bee8eaddull},
    {"lines w2 style2 rop2", 0x33cfe722ce0413f9ull},
    {"lines w2 style3 rop4", 0xe7a73c72bee8eaddull},
    {"lines w2 style3 rop2", 0x33cfe722ce0413f9ull},
    {"lines w3 style1 rop4", 0x3d7657ae2c81a2a5ull},
    {"lines w3 style1 rop2", 0xf00458e251b7ce6dull},
    {"lines w3 style2 rop4", 0x3d7657ae2c81a2a5ull},
    {"lines w3 style2 rop2", 0xf00458e251b7ce6dull},
    {"lines w3 style3 rop4", 0x3d7657ae2c81a2a5ull},
    {"lines w3 style3 rop2", 0xf00458e251b7ce6dull},
    {"lines w4 style1 rop4", 0xe8ddb86c934aa035ull},
    {"lines w4 style2 rop4", 0xe8ddb86c934aa035ull},
    {"lines w4 style3 rop4", 0xe8ddb86c934aa035ull},
    {"lines w6 style1 rop4", 0x523a0c6e6d966409ull},
    {"lines w6 style2 rop4", 0x523a0c6e6d966409ull},
    {"lines w6 style3 rop4", 0x523a0c6e6d966409ull},
    {"lines w9 style1 rop4", 0x08ec0dbe77a7f619ull},
    {"lines w9 style2 rop4", 0x08ec0dbe77a7f619ull},
    {"lines w9 style3 rop4", 0x08ec0dbe77a7f619ull},
    {"needles", 0x6f7173c972b0165dull},
    {"round w0 fill1 style1", 0x4de7ddfe1af371c2ull},
    {"round w0 fill2 style1", 0x0edb2518db63ba97ull},
    {"round w1 fill0 style1", 0xb0774ebfd957129eull},
    {"round w1 fill0 style2", 0x04cc9198f4ea4649ull},
    {"round w1 fill1 style1", 0x4de7ddfe1af371c2ull},
    {"round w1 fill1 style2", 0x4de7ddfe1af371c2ull},
    {"round w1 fill2 style1", 0xf59a49be708d54faull},
    {"round w1 fill2 style2", 0x51526e465ba9f43full},
    {"round w2 fill0 style1", 0xdead697966f11d3dull},
    {"round w2 fill0 style2", 0xdead697966f11d3dull},
    {"round w2 fill1 style1", 0x4fcc4eff6329d3d5ull},
    {"round w2 fill1 style2", 0x4fcc4eff6329d3d5ull},
    {"round w2 fill2 style1", 0x9cbe259fdce5f41cull},
    {"round w2 fill2 style2", 0x9cbe259fdce5f41cull},
    {"round w4 fill0 style1", 0x9d47b783f17dde72ull},
    {"round w4 fill0 style2", 0x9d47b783f17dde72ull},
    {"round w4 fill1 style1", 0x345124cc78817086ull},
    {"round w4 fill1 style2", 0x345124cc78817086ull},
    {"round w4 fill2 style1", 0xaadcd8c79decd2feull},
    {"round w4 fill2 style2", 0xaadcd8c79decd2feull},
    {"round w7 fill0 style1", 0x5aa621c2cb6eaf65ull},
    {"round w7 fill0 style2", 0x5aa621c2cb6eaf65ull},
    {"round w7 fill1 style1", 0x43fb725e1e173055ull},
    {"round w7 fill1 style2", 0x43fb725e1e173055ull},
    {"round w7 fill2 style1", 0xb1bb1404740ef9f4ull},
    {"round w7 fill2 style2", 0xb1bb1404740ef9f4ull},
    {"arcs w1", 0x4c0ea7012624f83aull},
    {"arcs w1 filled", 0x12a3be182823319aull},
    {"arcs w3", 0x1100730bf4ad23a6ull},
    {"arcs w3 filled", 0x82783c42f8ca27c8ull},
    {"arcs twice w1 rop4", 0xb76d6a78e52882e1ull},
    {"arcs twice w3 rop4", 0x6d6a13a301a3a2d8ull},
    {"arcs twice w1 rop2", 0xc32dec3033a43a35ull},
    {"arcs twice w3 rop2", 0x9ae4bc064fcee095ull},
    {"polygons", 0xf26449b3fe7fcabaull},
    {"polygons filled", 0x2c030334db81d3d2ull},
    {"polygons w1 rop2", 0x66ab7f29deb66299ull},
    {"polygons filled w1 rop2", 0xdff6de213bfccdc1ull},
    {"polygons w2 rop4", 0x89003f296ab2dba5ull},
    {"polygons filled w2 rop4", 0xcca959faadc193baull},
    {"polygons w2 rop2", 0xc3cff1a3a6a62ce1ull},
    {"polygons filled w2 rop2", 0xadf11b6b14f00e51ull},
    {"polygons w3 rop4", 0x3c5308a50a82afc1ull},
    {"polygons filled w3 rop4", 0x894ee660f174114eull},
    {"polygons w3 rop2", 0x8381f57afa299f81ull},
    {"polygons filled w3 rop2", 0x5a0c1fdb691dd18dull},
    {"bitmap 1-bit rop4", 0x839927fae0e4162aull},
    {"bitmap 1-bit rop2", 0x1a31c129fc9ae122ull},
    {"bitmap 1-bit clear bits left out rop4", 0x63f29c4a81d16201ull},
    {"bitmap 1-bit clear bits left out rop2", 0x6b6c0a3aef5bd780ull},
    {"bitmap 1-bit transparent rop4", 0x8ad37b7d35ee9961ull},
    {"bitmap 1-bit transparent rop2", 0x637fc8c691f41730ull},
    {"bitmap 1-bit background transparent rop4", 0x8ad37b7d35ee9961ull},
    {"bitmap 1-bit background transparent rop2", 0x637fc8c691f41730ull},
    {"bitmap 4-bit rop4", 0x5d75df9c45d7b2f8ull},
    {"bitmap 4-bit rop2", 0x3ed186dad7ae0df4ull},
    {"bitmap 4-bit transparent rop4", 0xb8c460f65a707375ull},
    {"bitmap 4-bit transparent rop2", 0x85faf93c961fd356ull},
    {"bitmap 8-bit rop4", 0x91f4580bafbd10afull},
    {"bitmap 8-bit rop2", 0xbc9650485752340eull},
    {"bitmap 8-bit transparent rop4", 0x89e9317eb8f24815ull},
    {"bitmap 8-bit transparent rop2", 0x047429843ed65f6aull},
    {"bitmap 8-bit zero escape rop4", 0x4fef9cf299c77341ull},
    {"bitmap 8-bit zero escape rop2", 0x039002ec4bed528bull},
    {"bitmap 8-bit byte runs rop4", 0x06e6e5c674840d0bull},
    {"bitmap 8-bit byte runs rop2", 0x649f1ad5fd610024ull},
    {"bitmap 16-bit rop4", 0xaa8ade84a71149f5ull},
    {"bitmap 16-bit rop2", 0xaa8ade84a71149f5ull},
    {"bitmap 16-bit padded rows rop4", 0x294c3fbe70bb1732ull},
    {"bitmap 16-bit padded rows rop2", 0x294c3fbe70bb1732ull},
    {"bitmap 16-bit column offset rop4", 0xf72723eecaefaa7full},
    {"bitmap 16-bit column offset rop2", 0xf72723eecaefaa7full},
    {"bitmap 16-bit spans rop4", 0x85dbd4a6dc513f4aull},
    {"bitmap 16-bit spans rop2", 0x85dbd4a6dc513f4aull},
    {"bitmap 16-bit word runs transparent rop4", 0x59b9a81a8efd249full},
    {"bitmap 16-bit word runs transparent rop2", 0x414558f97a374523ull},
    {"bitmap 16-bit word runs rop4", 0x6f59567ee36dd527ull},
    {"bitmap 16-bit word runs rop2", 0x6f59567ee36dd527ull},
};

}  // namespace

// Each case starts from a cleared page, the same clip and copy mode. Pen and fill colour are not
// reset, so a case that uses them must set them itself, or its picture would depend on the case
// before it.
TEST_F(GfxTest, PrimitivePicturesKeepTheirHashes) {
  const Bitmaps bm;
  // Without spans the span form would have no data to draw, so the test stops here.
  ASSERT_FALSE(bm.spans.empty());
  const std::vector<Case> cases = Cases(bm);
  // Any value of the variable, even an empty one, turns on printing of every case in the form of a
  // table line, ready to replace the old entries after an intended change.
  const bool print = std::getenv("FRAME_HASH_PRINT") != nullptr;
  GDI_DC* dc = GDI_GetDisplayDC();
  size_t matched = 0;
  for (const Case& k : cases) {
    // The whole page is reset, since some cases draw outside the clip. The background has both set
    // and clear bits, so XOR results and black pixels stand out from it.
    for (u32 i = 0; i < VDR_MAX_W * VDR_MAX_H; ++i) Page(dc)[i] = 0xA514;
    // Right and bottom are one past the last pixel drawn, 152 and 143.
    const GDI_Rect clip = {3, 4, 153, 144};
    GDI_SetClipRect(dc, &clip, nullptr);
    GDI_SetROP(dc, 4);
    k.draw(dc);
    // The last case in the list draws with XOR; this leaves the context in copy mode after it.
    GDI_SetROP(dc, 4);
    const u64 h = Fnv(dc);
    if (print) std::printf("    {\"%s\", 0x%016llxull},\n", k.what.c_str(), static_cast<unsigned long long>(h));
    const Expected* e = nullptr;
    for (const Expected& x : kExpected)
      if (k.what == x.what) e = &x;
    // A case without an entry fails but does not end the loop, so one run reports all the new
    // hashes.
    if (!e) {
      ADD_FAILURE() << k.what << ": no hash kept (now 0x" << std::hex << h << ")";
      continue;
    }
    ++matched;
    EXPECT_EQ(h, e->hash) << k.what << ": the picture changed (now 0x" << std::hex << h << ")";
  }
  // The loop finds cases without an entry; this finds the reverse, an entry whose case no longer
  // exists.
  EXPECT_EQ(matched, std::size(kExpected));
}

}  // namespace frame_hash_test
