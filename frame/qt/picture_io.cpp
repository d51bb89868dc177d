/*
 * Turns a Picture into a 32-bit Qt image and writes that image as PNG. The saved file goes through
 * the same conversion, so it holds 8 bits a channel.
 */
#include "frame/qt/picture_io.h"

#include <algorithm>

#include <QBuffer>
#include <QByteArray>

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/messages.h"

namespace forest::qtview {

QImage toImage(const Picture& picture)
{
    return toImage(picture, picture.width(), picture.height());
}

QImage toImage(const Picture& picture, int width, int height)
{
    // A view may ask for more than there is: 700 x 536 of a 100 x 80 picture gives 100 x 80.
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
    // Encoded in memory first, so that the file is written whole or not at all.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A picture without cells gives a null image, which cannot be encoded, so it ends here before
    // the path is touched.
    if (!toImage(picture).save(&buffer, "PNG")) throw Failure::inFile(path, translate("forest", "cannot encode the picture as PNG"));
    writeFileAtomically(path, std::string_view(png.constData(), static_cast<std::size_t>(png.size())));
}

}  // namespace forest::qtview
