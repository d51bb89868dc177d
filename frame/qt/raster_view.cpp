/*
 * Draws a picture in a view that scrolls and zooms, with crown outlines and circles at the tops
 * over it. The scroll bars and zoom_ together hold the visible place: origin() turns them into the
 * cell at the viewport's corner, and painting, hit testing and zooming start from it. Mouse, wheel
 * and keys only change the bars or the zoom, and the repaint that follows renders the visible part
 * anew. After the picture has changed, pictureChanged() brings zoom and bars in line with its
 * size.
 */
#include "frame/qt/raster_view.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

namespace forest::qtview {

namespace {

constexpr double MIN_ZOOM = 1.0 / 64.0;
constexpr double MAX_ZOOM = 64.0;
constexpr double ZOOM_STEP = 1.25;  // one wheel notch or key press
const QRgb OUTLINE = qRgb(255, 255, 0);

// Keeps the high byte of each channel: 65535 becomes 255, and 255 becomes 0.
QRgb shown(Rgb16 c)
{
    return qRgb(c.r >> 8, c.g >> 8, c.b >> 8);
}

}  // namespace

RasterView::RasterView(const Picture& picture, QWidget* parent) : QAbstractScrollArea(parent), picture_(picture)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Clicking or Tab gives the view the keys + and - and the arrows.
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, moves arrive only while a button is held, and hovered() would not follow a
    // free pointer.
    viewport()->setMouseTracking(true);
    setBackgroundRole(QPalette::Window);
}

void RasterView::setCurrent(bool tops, bool crowns)
{
    // These flags override the display choices in rendered() without changing them, so the marks
    // come back as chosen once the data is current.
    topsCurrent_ = tops;
    crownsCurrent_ = crowns;
    viewport()->update();
}

void RasterView::pictureChanged()
{
    const QSize size(picture_.width(), picture_.height());
    // Only a new size resets zoom and place; a redrawn picture of the same size stays where the
    // user is looking.
    if (size != shownSize_) {
        shownSize_ = size;
        resetExtent();
    }
    updateScrollBars();
    viewport()->update();
}

void RasterView::resetExtent()
{
    // One cell a pixel from the top-left corner, as far as the view holds
    // it; a larger picture is shown whole.
    if (picture_.width() > width() || picture_.height() > height()) return fit();
    zoomTo(1.0, {0, 0});
    // zoomTo keeps the cell under the anchor, so a view that was scrolled must still be taken back
    // to the first cell.
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
}

QPointF RasterView::origin() const
{
    // The bars count screen pixels: a value of 300 at zoom 4 is cell 75.
    return {horizontalScrollBar()->value() / zoom_, verticalScrollBar()->value() / zoom_};
}

void RasterView::updateScrollBars()
{
    // Rounded up so that the last, partly covered pixel can be reached: 101 cells at zoom 0.5 take
    // 51 pixels.
    const int contentWidth = static_cast<int>(std::ceil(picture_.width() * zoom_));
    const int contentHeight = static_cast<int>(std::ceil(picture_.height() * zoom_));
    // A picture that fits the view without scroll bars gets none, also when
    // they are shown at the moment and take part of the view.
    const bool fitsWhole = contentWidth <= width() && contentHeight <= height();
    const QSize area = fitsWhole ? size() : viewport()->size();
    horizontalScrollBar()->setRange(0, std::max(0, contentWidth - area.width()));
    horizontalScrollBar()->setPageStep(area.width());
    // One step is about a cell when enlarged; below zoom 1 the cast gives 0, so one pixel is the
    // least.
    horizontalScrollBar()->setSingleStep(std::max(1, static_cast<int>(zoom_)));
    verticalScrollBar()->setRange(0, std::max(0, contentHeight - area.height()));
    verticalScrollBar()->setPageStep(area.height());
    verticalScrollBar()->setSingleStep(std::max(1, static_cast<int>(zoom_)));
}

void RasterView::zoomTo(double factor, QPointF anchor)
{
    factor = std::clamp(factor, MIN_ZOOM, MAX_ZOOM);
    // Must be read before zoom_ changes, because origin() divides by it. From zoom 1 to 2 with the
    // bar at 50 and the anchor at 100, the cell is 150 and the new bar value 150 * 2 - 100 = 200.
    const QPointF cell = origin() + anchor / zoom_;  // stays under the anchor
    zoom_ = factor;
    // The ranges come first: setValue clamps to them, and the old range could cut off the new
    // position.
    updateScrollBars();
    horizontalScrollBar()->setValue(static_cast<int>(std::lround(cell.x() * zoom_ - anchor.x())));
    verticalScrollBar()->setValue(static_cast<int>(std::lround(cell.y() * zoom_ - anchor.y())));
    viewport()->update();
    emit zoomChanged(zoom_);
}

void RasterView::zoomBy(double steps, QPointF anchor)
{
    // Steps multiply, so equal steps in and out cancel unless a zoom limit cuts in: 2 steps give
    // 1.5625 times the zoom.
    zoomTo(zoom_ * std::pow(ZOOM_STEP, steps), anchor);
}

void RasterView::fit()
{
    // An empty picture would make the divisions below divide by zero.
    if (picture_.width() == 0 || picture_.height() == 0) return oneToOne();
    const QSize area = size();  // without scroll bars, which the whole picture does not need
    // The tighter side decides: 1400 x 800 cells in a 700 x 536 view give min(0.5, 0.67) = 0.5.
    const double factor = std::min(static_cast<double>(area.width()) / picture_.width(),
                                   static_cast<double>(area.height()) / picture_.height());
    zoomTo(factor, {0, 0});
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
}

void RasterView::oneToOne()
{
    zoomTo(1.0, QPointF(viewport()->width() / 2.0, viewport()->height() / 2.0));
}

void RasterView::setTopMarks(TopMarks marks)
{
    topMarks_ = marks;
    viewport()->update();
}

void RasterView::setOutlinesShown(bool on)
{
    outlinesOn_ = on;
    viewport()->update();
}

bool RasterView::cellAt(QPointF point, int& x, int& y) const
{
    const QPointF cell = origin() + point / zoom_;
    // floor sends a point just left of the picture to -1, where a bare cast would give cell 0.
    // Both results are set even when the answer is false.
    x = static_cast<int>(std::floor(cell.x()));
    y = static_cast<int>(std::floor(cell.y()));
    return picture_.contains(x, y);
}

QImage RasterView::rendered() const
{
    QImage image(viewport()->size(), QImage::Format_RGB32);
    image.fill(palette().color(QPalette::Window));
    if (picture_.width() == 0 || picture_.height() == 0 || image.isNull()) return image;
    // Nearest cell for every screen pixel: the picture's own colours at any
    // zoom, and work in proportion to the view, not to the raster.
    const QPointF from = origin();
    // The column of each screen pixel is the same for every row, so it is worked out once.
    // Sampling at the pixel's middle (+ 0.5) makes pixels 0 and 1 show cells 1 and 3 at zoom 0.5
    // from origin 0.
    std::vector<int> columns(static_cast<std::size_t>(image.width()));
    for (int sx = 0; sx < image.width(); ++sx)
        columns[static_cast<std::size_t>(sx)] = static_cast<int>(std::floor(from.x() + (sx + 0.5) / zoom_));
    for (int sy = 0; sy < image.height(); ++sy) {
        const int y = static_cast<int>(std::floor(from.y() + (sy + 0.5) / zoom_));
        // Pixels beyond the picture keep the background fill.
        if (y < 0 || y >= picture_.height()) continue;
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(sy));
        for (int sx = 0; sx < image.width(); ++sx) {
            const int x = columns[static_cast<std::size_t>(sx)];
            if (x >= 0 && x < picture_.width()) line[sx] = shown(picture_.pixel(x, y));
        }
    }
    if (outlinesOn_ && crownsCurrent_ && sources_.crownAt) drawOutlines(image);
    const bool marks = topMarks_ == TopMarks::Always || (topMarks_ == TopMarks::ZoomedOut && zoom_ < 1.0);
    if (marks && topsCurrent_ && sources_.data) drawTops(image);
    return image;
}

void RasterView::drawOutlines(QImage& image) const
{
    // A screen pixel is on an outline where its cell's crown differs from the
    // crown of the cell right of it or below it.
    const QPointF from = origin();
    const auto cellOf = [&](int s, double start) { return static_cast<int>(std::floor(start + (s + 0.5) / zoom_)); };
    const int width = image.width();
    // One entry more than the width, and one row ahead, give the last pixels a neighbour to
    // compare with. Neighbours are screen pixels, so an enlarged outline stays one pixel wide: at
    // zoom 4 from origin 0, a border between cells 0 and 1 marks only pixel 3.
    std::vector<std::int32_t> row(static_cast<std::size_t>(width) + 1), next(row.size());
    const auto labels = [&](int sy, std::vector<std::int32_t>& out) {
        const int y = cellOf(sy, from.y());
        for (int sx = 0; sx <= width; ++sx) {
            const int x = cellOf(sx, from.x());
            // Outside the picture the label is 0, so a crown at the right or bottom edge is closed
            // there when the view reaches past it.
            out[static_cast<std::size_t>(sx)] = picture_.contains(x, y) ? sources_.crownAt(x, y) : 0;
        }
    };
    labels(0, row);
    for (int sy = 0; sy < image.height(); ++sy) {
        labels(sy + 1, next);
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(sy));
        for (int sx = 0; sx < width; ++sx) {
            const std::int32_t here = row[static_cast<std::size_t>(sx)];
            const std::int32_t right = row[static_cast<std::size_t>(sx) + 1];
            const std::int32_t below = next[static_cast<std::size_t>(sx)];
            if ((here != right && (here != 0 || right != 0)) || (here != below && (here != 0 || below != 0)))
                line[sx] = OUTLINE;
        }
        std::swap(row, next);
    }
}

void RasterView::drawTops(QImage& image) const
{
    const CoreData& list = *sources_.data;
    const QPointF from = origin();
    // The circle grows with the zoom but stays visible when small: radius 8 at zoom 10, and 3
    // below zoom 3.75.
    const double radius = std::max(3.0, zoom_ * 0.8);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPen halo(QColor(255, 255, 255, 200), 3.0);
    const QPen mark(QColor(255, 0, 0), 1.5);
    painter.setBrush(Qt::NoBrush);
    // Widened by the radius, so a circle whose centre lies just outside still shows its visible
    // part.
    const QRectF area = QRectF(image.rect()).adjusted(-radius, -radius, radius, radius);
    for (int i = 0; i < list.POCETLM; ++i) {
        const TMAXIMUM& m = list.LMLIST[static_cast<std::size_t>(i)];
        // The 0.5 aims at the cell's middle: X = 10 at zoom 4 from origin 0 lands at 42.
        const QPointF at((m.X + 0.5 - from.x()) * zoom_, (m.Y + 0.5 - from.y()) * zoom_);
        if (!area.contains(at)) continue;
        // The wide pale ring goes first; drawn second, it would cover the red one.
        painter.setPen(halo);
        painter.drawEllipse(at, radius, radius);
        painter.setPen(mark);
        painter.drawEllipse(at, radius, radius);
    }
}

void RasterView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    painter.drawImage(0, 0, rendered());
    if (hasFocus()) {
        // The keys act on the view: a thin frame says so.
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1));
    }
}

void RasterView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The frame in paintEvent depends on the focus, so gaining and losing it both need a repaint.
    viewport()->update();
}

void RasterView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void RasterView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The ranges and page steps depend on the view's size.
    updateScrollBars();
}

void RasterView::scrollContentsBy(int, int)
{
    // Called when a bar's value changes, so code that moves a bar needs no repaint of its own.
    viewport()->update();
}

void RasterView::wheelEvent(QWheelEvent* event)
{
    // A usual notch reports 120. Finer devices send less: 30 is a quarter step, about 1.057 times
    // the zoom.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps != 0.0) zoomBy(steps, event->position());
    event->accept();
}

void RasterView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        dragFrom_ = event->position().toPoint();
        viewport()->setCursor(Qt::ClosedHandCursor);
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void RasterView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    if (dragging_) {
        const QPoint moved = at - dragFrom_;
        // Each move counts from the last one, so after a pull past a bar's end the way back
        // scrolls at once. The bars go against the pointer, which makes the picture follow it.
        dragFrom_ = at;
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - moved.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() - moved.y());
    }
    int x = 0, y = 0;
    if (cellAt(at, x, y))
        emit hovered(x, y);
    else
        emit hovered(-1, -1);
}

void RasterView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = false;
        viewport()->unsetCursor();
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void RasterView::leaveEvent(QEvent* event)
{
    // No move follows once the pointer has left, so the last cell would otherwise stay reported.
    emit hovered(-1, -1);
    QAbstractScrollArea::leaveEvent(event);
}

void RasterView::keyPressEvent(QKeyEvent* event)
{
    // Keys have no pointer position, so the middle of the view stays in place.
    const QPointF centre(viewport()->width() / 2.0, viewport()->height() / 2.0);
    switch (event->key()) {
    case Qt::Key_Plus:
    // Where plus is Shift and the equals key, this zooms in without Shift too.
    case Qt::Key_Equal:
        zoomBy(1, centre);
        return;
    case Qt::Key_Minus:
        zoomBy(-1, centre);
        return;
    default:
        // The arrow keys scroll through the base class.
        QAbstractScrollArea::keyPressEvent(event);
    }
}

}  // namespace forest::qtview
