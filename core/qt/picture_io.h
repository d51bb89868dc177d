// The raster view's picture as a Qt image, and its PNG file.
#pragma once

#include <QImage>
#include <string>

#include "core/picture.h"

namespace forest::qtview {

// One image pixel per picture pixel; each 16-bit channel shows its high byte.
QImage toImage(const Picture& picture);
// Writes the picture as PNG; throws Failure when the file cannot be written.
void savePicture(const Picture& picture, const std::string& path);

}  // namespace forest::qtview
