// RGB565 images to and from PNG files (8-bit RGB).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct Rgb565Image {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> px;  // row-major
};

// Writes the image as an 8-bit RGB PNG; each channel is widened exactly
// (5/6 bits replicated), so reading it back gives the same RGB565 values.
bool Png_Write565(const std::string& path, const Rgb565Image& img, std::string* error);

// The same PNG in memory.
bool Png_Encode565(const Rgb565Image& img, std::vector<uint8_t>* out, std::string* error);

// Reads an 8-bit RGB (or RGBA, alpha ignored) PNG into RGB565.
bool Png_Read565(const std::string& path, Rgb565Image* img, std::string* error);

// Writes an RGB888 buffer (width x height x 3 bytes).
bool Png_WriteRgb(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb,
                  std::string* error);

void Png_565ToRgb(uint16_t c, uint8_t rgb[3]);
