// The raster view Image1: the picture the handlers paint (one pixel a cell),
// shown at any zoom and panned, without changing the picture itself.
//
// Zoom: the wheel (around the cursor), the keys + and - (while the view has
// focus), fit() and oneToOne(). Pan: dragging with the mouse and the scroll
// bars. Over the picture the view can draw a mark on every tree top of the
// list (always when zoomed out, where one red cell would vanish, or when
// turned on) and the outlines of the crowns. A raster file dropped on the
// view is handed on to be loaded.
#pragma once

#include <cstdint>
#include <functional>

#include <QAbstractScrollArea>
#include <QImage>
#include <QString>

#include "core/data.h"
#include "core/picture.h"

namespace forest::qtview {

// What the view shows over its picture, from the program's data.
struct ViewSources {
    const CoreData* data = nullptr;                          // the tree tops of the list
    std::function<std::int32_t(int x, int y)> crownAt;       // label of the cell's crown, 0 for none
};

class RasterView : public QAbstractScrollArea {
    Q_OBJECT
public:
    RasterView(const Picture& picture, QWidget* parent);

    void setSources(ViewSources sources) { sources_ = std::move(sources); }

    // The picture has changed (size or pixels).
    void pictureChanged();

    double zoom() const { return zoom_; }
    // Zoom to the factor, keeping the picture point under the viewport point
    // `anchor` where it is.
    void zoomTo(double factor, QPointF anchor);
    void zoomBy(double steps, QPointF anchor);
    void fit();       // the whole picture in the view
    void oneToOne();  // one screen pixel a cell

    void setTopsShown(bool on);
    void setOutlinesShown(bool on);
    bool topsShown() const { return topsOn_; }
    bool outlinesShown() const { return outlinesOn_; }

    // The viewport as it is drawn: the picture at the zoom, then the marks.
    QImage rendered() const;
    // The cell under a viewport point, or false outside the picture.
    bool cellAt(QPointF point, int& x, int& y) const;

signals:
    // The cell under the mouse (x = -1 when it leaves the picture).
    void hovered(int x, int y);
    // A file was dropped on the view.
    void fileDropped(const QString& path);
    void zoomChanged(double zoom);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void updateScrollBars();
    // Picture coordinate (in cells) at the viewport's left and top edge.
    QPointF origin() const;
    void drawTops(QImage& image) const;
    void drawOutlines(QImage& image) const;

    const Picture& picture_;
    ViewSources sources_;
    double zoom_ = 1.0;
    bool topsOn_ = false;
    bool outlinesOn_ = false;
    bool dragging_ = false;
    QPoint dragFrom_;
};

}  // namespace forest::qtview
