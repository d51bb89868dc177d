// The main window TFORM1 of the three programs: the common frame on a fixed
// 700 x 536 client area, bound to the plain fields of frame/frame.h.
//
// The plain fields are the truth. An edit in a widget writes into its field;
// after every handler the window shows all fields again (a decimal field keeps
// its exact value even where its widget shows it rounded) and redraws the
// raster view from the picture.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <initializer_list>
#include <vector>

#include <QFont>
#include <QRect>
#include <QString>
#include <QWidget>

#include "frame/frame.h"
#include "frame/qt/raster_view.h"

class QDoubleSpinBox;
class QToolButton;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace forest::qtview {

class HelpWindow;
class WindowHost;

// The handlers behind the frame's processing buttons, bound by each program to
// its App.
struct FrameHandlers {
    std::function<void()> Button1Click;   // "Nahrát data"
    std::function<void()> Button2Click;   // "Zobrazit"
    std::function<void()> Button3Click;   // "Filtrovat"
    std::function<void()> Button15Click;  // "Načíst HDR"
    std::function<void()> davkaBtnClick;  // "Dávkové zpracování"
};

// Where the program's status line finds the map place of a cell and the
// number of crowns.
struct Georeference {
    double pixelSize = 0, east = 0, north = 0;  // upper-left corner of the raster
};
struct StatusSources {
    std::function<std::optional<Georeference>()> georeference;  // none: no map coordinates
    std::function<int()> crowns;                                  // -1: no crowns
};

// The map place from three text fields (pixel size, easting, northing), each
// with a point or the user's separator; none when one is not a number.
std::optional<Georeference> georeferenceFromTexts(const TextField& pixelSize, const TextField& east,
                                                  const TextField& north);

// The font of the unit labels ("Arial Rounded MT Bold"; another font stands in
// where it is not installed).
QFont roundedFont(int pixelSize);

class FrameWindow : public QWidget {
    Q_OBJECT
public:
    FrameWindow(FrameFields& fields, WindowHost& host, Program program, const QString& caption,
                FrameHandlers handlers);
    ~FrameWindow() override;

    // Runs a handler as a click does: a failure is shown in an error dialog
    // and the program goes on; then the widgets show the fields and the view
    // the picture.
    void run(const std::function<void()>& handler);
    // What a click does: run() as soon as the event loop is free again.
    void runSoon(const std::function<void()>& handler);

    void showFields();
    void showPicture();
    // Data a handler has replaced: a new raster is drawn as "Zobrazit" draws
    // the source raster, and the tops and crowns made before it are no longer
    // shown or counted until they are made again; a new filtered raster is
    // drawn as "Zobrazit" draws it.
    void dataReplaced(Replaced what);

    // During a run the program's controls are disabled; "Přerušit" (or Esc)
    // asks the run to stop at its next step.
    bool running() const { return running_; }
    bool cancelRequested() const { return cancelRequested_; }
    void requestCancel();
    // A short note in the strip under the bottom buttons (empty: none).
    void showNote(const QString& text);
    // Every number field whose text is refused shows its last good value.
    void settleFields();
    // The progress bar's one line: the batch step (may be empty), what is in
    // hand and the finished fraction, cut in the middle of what is in hand
    // where the bar is too narrow. A negative fraction shows a busy bar.
    void showProgress(const QString& step, const QString& what, double fraction);
    QString progressLine() const;

    // Frame handlers that need only the windows.
    void Button4Click();  // "Nápověda"
    void Button6Click();  // "Konec"

    HelpWindow& helpWindow() { return *help_; }
    RasterView& view() { return *view_; }

    // The program's data behind the view's marks and the status line under
    // the view.
    void setSources(ViewSources view, StatusSources status);
    QString statusText() const;
    // A control of this window by its name (its own help window excluded).
    QWidget* control(const char* name) const;

protected:
    // The program's own controls. Positions are in client pixels; a label
    // takes at least the given size and grows to fit its text.
    QPushButton* addButton(const char* name, const QString& caption, QRect geometry,
                           std::function<void()> handler);
    QLabel* addLabel(const char* name, const QString& caption, QPoint position, QSize size = {});
    QLabel* addLabel(const char* name, const QString& caption, QPoint position, QSize size, const QFont& font);
    QSpinBox* addIntegerField(const char* name, IntField& field, QRect geometry);
    QDoubleSpinBox* addDecimalField(const char* name, DecimalField& field, QRect geometry);
    QLineEdit* addTextField(const char* name, TextField& field, QRect geometry);
    QGroupBox* addRadioGroup(const char* name, const QString& caption, RadioGroup& field, QRect geometry);
    // The tab order of the whole window, by control names.
    void setTabSequence(std::initializer_list<const char*> names);

    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildFrame(Program program, const FrameHandlers& handlers);
    void buildViewTools(QWidget* panel);
    void showStatus();
    void countCrowns();
    void beginRun();
    void endRun();
    void loadDropped(const QString& path);
    // Receives the notes of the number fields.
    std::function<void(const QString& text, bool lasting)> noteSink();
    // The status line in a shorter form: 0 is statusText().
    QString statusText(int shorter) const;

    FrameFields& fields_;
    WindowHost& host_;
    HelpWindow* help_ = nullptr;
    RasterView* view_ = nullptr;
    std::vector<QToolButton*> viewTools_;
    std::function<void()> load_;  // "Nahrát data", for a dropped file
    bool topsCurrent_ = true;     // the list belongs to the raster loaded
    bool crownsCurrent_ = true;   // the crowns too
    QLabel* status_ = nullptr;
    const CoreData* statusData_ = nullptr;
    StatusSources statusSources_;
    int hoverX_ = -1, hoverY_ = -1;
    int crowns_ = -1;
    std::vector<std::pair<QWidget*, QRect>> placesAtStart_;
    QProgressBar* progress_ = nullptr;
    QLabel* note_ = nullptr;
    bool noteLasting_ = false;  // the note explains a field put back: it outlasts the next click
    QPushButton* cancel_ = nullptr;
    bool running_ = false;
    bool pending_ = false;
    bool cancelRequested_ = false;
    bool closeAfterRun_ = false;
    QWidget* focusBeforeRun_ = nullptr;
    std::vector<QWidget*> disabledForRun_;
    std::vector<std::function<void()>> showers_;  // each writes one field into its widget
};

}  // namespace forest::qtview
