// Images for the IEC runtime tests, built from application text.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec/runtime/t5vm.h"
#include "t5img/t5img.h"

// Turns application text into an image and that image into a built runtime database. An assembly
// error fails the test without stopping it, so the caller still gets the image.
inline std::vector<u8> Assemble(const std::string& text) {
  const T5ImgResult r = T5Img_Assemble(text);
  EXPECT_EQ(r.error, "");
  return r.image;
}

// A database built from an image; shut down (releasing its code handle) on destruction.
struct BuiltDB {
  std::vector<u8> image;
  T5CodeImage code;
  std::vector<u8> db;
  u32 result = 1;
  explicit BuiltDB(std::vector<u8> img) : image(std::move(img)) {
    // Only points into image, whose buffer must stay unchanged while code is in use.
    code = T5CodeImage{image.data(), static_cast<u32>(image.size())};
    u8 sizing[T5DB_TABLE];
    result = T5VM_GetDBSize(code, sizing);
    if (result) return;
    db.assign(T5VM_GetTotalDBSize(sizing), 0);
    // The links call gets only the database, so the size table must already be at its front.
    std::memcpy(db.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(db.data());
    result = T5VM_Build(code, db.data());
  }
  ~BuiltDB() {
    // Failed sizing leaves db empty and a failed build leaves result non-zero; neither is shut
    // down.
    if (!db.empty() && result == 0) T5VM_ShutDown(db.data(), nullptr);
  }
  u8* p() { return db.data(); }
  u8* st() { return T5VM_Status(db.data()); }
};

inline const char kSmallApp[] = R"(app Small
var Count DINT retain = 7
var Flag BOOL = TRUE
var Wide LINT = -5
var Half INT = 300
var Delay TIME = 250
var Ratio REAL = 0.25
var Name STRING cap 5 = "abc"
var Spare STRING cap 3
task Main P
program P
  ADD Count Count 1
end
)";
