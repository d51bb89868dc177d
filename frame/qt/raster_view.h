// The raster view Image1: the picture the handlers paint (one pixel a cell),
// shown at any zoom and panned, without changing the picture itself.
//
// Zoom: the wheel (around the cursor), the keys + and - (while the view has
// focus), fit() and oneToOne(). Pan: dragging with the mouse, the scroll
// bars and the arrow keys. A picture of another size is shown whole from its
// top-left corner (fitted when larger than the view). Over the picture the
// view can draw a mark on every tree top of the list (by default when zoomed
// out, where one red cell would vanish; always; or never) and the outlines of
// the crowns, as long as the tops and crowns belong to the raster shown.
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

// When the view marks the tree tops with circles.
enum class TopMarks {
    ZoomedOut,  // only where one red cell would vanish
    Always,
    Never,
};

class RasterView : public QAbstractScrollArea {
    Q_OBJECT
public:
    RasterView(const Picture& picture, QWidget* parent);

    void setSources(ViewSources sources) { sources_ = std::move(sources); }
    // Whether the list's tops and the crowns belong to the raster shown (they
    // do not after another raster was loaded, until they are made again).
    void setCurrent(bool tops, bool crowns);

    // The picture has changed (size or pixels). A new size shows the whole
    // picture again.
    void pictureChanged();
    void resetExtent();

    double zoom() const { return zoom_; }
    // Zoom to the factor, keeping the picture point under the viewport point
    // `anchor` where it is.
    void zoomTo(double factor, QPointF anchor);
    void zoomBy(double steps, QPointF anchor);
    void fit();       // the whole picture in the view
    void oneToOne();  // one screen pixel a cell

    void setTopMarks(TopMarks marks);
    TopMarks topMarks() const { return topMarks_; }
    void setOutlinesShown(bool on);
    bool outlinesShown() const { return outlinesOn_; }

    // The viewport as it is drawn: the picture at the zoom, then the marks.
    QImage rendered() const;
    // The cell under a viewport point, or false outside the picture.
    bool cellAt(QPointF point, int& x, int& y) const;

signals:
    // The cell under the mouse (x = -1 when it leaves the picture).
    void hovered(int x, int y);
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
    void scrollContentsBy(int dx, int dy) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void updateScrollBars();
    // Picture coordinate (in cells) at the viewport's left and top edge.
    QPointF origin() const;
    void drawTops(QImage& image) const;
    void drawOutlines(QImage& image) const;

    const Picture& picture_;
    ViewSources sources_;
    double zoom_ = 1.0;
    QSize shownSize_;  // the picture size the extent was set for
    TopMarks topMarks_ = TopMarks::ZoomedOut;
    bool topsCurrent_ = true;
    bool crownsCurrent_ = true;
    bool outlinesOn_ = false;
    bool dragging_ = false;
    QPoint dragFrom_;
};

}  // namespace forest::qtview
