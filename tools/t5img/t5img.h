// Code-image builder: a readable application text to a code image (and the
// ladder item 0 that carries it), and back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct T5ImgResult {
  std::vector<uint8_t> image;  // the code image ("t5.cod")
  std::vector<uint32_t> slots; // 6464 binding words
  std::string error;           // "line N: ..." when the text is refused
};

// Text -> image. Empty image and an error on a refused text.
T5ImgResult T5Img_Assemble(const std::string& text);
// Change mode: text -> image for an on-line change of `previous`. Variables named as
// in `previous` keep their indexes, new ones take indexes above its highest in use,
// and the build stamp is kept unless the text gives one.
T5ImgResult T5Img_AssembleChange(const std::string& text, const std::vector<uint8_t>& previous);
// Image -> text (the builder's own layout); empty text and an error otherwise.
std::string T5Img_Disassemble(const std::vector<uint8_t>& image, const std::vector<uint32_t>& slots,
                              std::string* error);

// Item 0 of a download: u16 kind 74, u16 0, "XTI\0", u32 code length, u32 0, code, 6464 slots.
std::vector<uint8_t> T5Img_Item0(const T5ImgResult& r);
// Splits item 0 again; false when it is not an IEC item.
bool T5Img_SplitItem0(const std::vector<uint8_t>& item, std::vector<uint8_t>* image, std::vector<uint32_t>* slots);
