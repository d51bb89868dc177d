#include "core/qt/picture_io.h"

#include <algorithm>

#include <QString>

#include "core/failure.h"

namespace forest::qtview {

QImage toImage(const Picture& picture)
{
    return toImage(picture, picture.width(), picture.height());
}

QImage toImage(const Picture& picture, int width, int height)
{
    const int w = std::clamp(width, 0, picture.width());
    const int h = std::clamp(height, 0, picture.height());
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const Rgb16 c = picture.pixel(x, y);
            line[x] = qRgb(c.r >> 8, c.g >> 8, c.b >> 8);
        }
    }
    return image;
}

void savePicture(const Picture& picture, const std::string& path)
{
    if (!toImage(picture).save(QString::fromStdString(path), "PNG"))
        throw Failure::inFile(path, "cannot write the picture");
}

}  // namespace forest::qtview
