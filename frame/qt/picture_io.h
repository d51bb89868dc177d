// The raster view's picture as a Qt image, and its PNG file.
#pragma once

#include <QImage>
#include <string>

#include "core/picture.h"

namespace forest::qtview {

// One image pixel per picture pixel; each 16-bit channel shows its high byte.
QImage toImage(const Picture& picture);
// The top-left part of the picture, at most width x height pixels: what a view
// of that size shows, without converting a large picture whole.
QImage toImage(const Picture& picture, int width, int height);
// Writes the picture as PNG; throws Failure when the file cannot be written.
void savePicture(const Picture& picture, const std::string& path);

}  // namespace forest::qtview
