#include "core/qt/picture_io.h"

#include <QString>

#include "core/failure.h"

namespace forest::qtview {

QImage toImage(const Picture& picture)
{
    QImage image(picture.width(), picture.height(), QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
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
