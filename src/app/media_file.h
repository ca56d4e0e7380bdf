// Whether a copied file may be handed to the desktop's viewer. Its name and
// its bytes came from a phone, and the desktop picks the program that opens a
// file by its name and content, so a copied script or launcher could run.
// Only a regular file that is an image or a video by its content, under a
// picture or video name, is ever opened.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::app {

// The first bytes of a file are those of an image or a video container.
bool LooksLikeMedia(std::span<const uint8_t> head);
// The name ends in an extension of a picture or video type (any case).
bool HasMediaName(std::string_view path);

// Checks the file at path; the failure says what is wrong with it.
Result<void> CheckMediaFile(const std::string& path);

}  // namespace qk::app
