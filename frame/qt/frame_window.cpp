#include "frame/qt/frame_window.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "frame/display.h"
#include "frame/qt/help_window.h"
#include "frame/qt/number_fields.h"
#include "frame/qt/raster_view.h"
#include "frame/qt/picture_io.h"
#include "frame/qt/window_host.h"
#include "core/textio.h"

namespace forest::qtview {

namespace {

constexpr int CLIENT_WIDTH = 700;
constexpr int CLIENT_HEIGHT = 536;
constexpr int WINDOW_FONT_PX = 12;
// Between the rightmost fields and the window's right edge.
constexpr int RIGHT_MARGIN = 4;

// The window font: narrow, so that the texts fit the controls' sizes.
QFont pixelFont(int pixelSize, bool bold)
{
    QFont font;
    font.setStretch(QFont::SemiCondensed);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// Decimal fields show the decimal separator of the user's settings, without
// thousands groups.
QLocale decimalLocale()
{
    QLocale locale = decimalSeparator() == ',' ? QLocale(QLocale::Czech, QLocale::CzechRepublic) : QLocale::c();
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return locale;
}

QString memoText(const MemoField& memo)
{
    QStringList lines;
    for (const std::string& line : memo.lines) lines << QString::fromStdString(line);
    return lines.join('\n');
}

// A narrow field whose widest value would be cut beside the arrows shows no
// arrows (the keys and the wheel still step it).
void fitWidestValue(QAbstractSpinBox* box, const QString& widest)
{
    QStyleOptionSpinBox option;
    option.initFrom(box);
    option.rect = QRect(QPoint(0, 0), box->size());
    option.subControls = QStyle::SC_All;
    option.buttonSymbols = QAbstractSpinBox::UpDownArrows;
    option.frame = true;
    const QRect edit = box->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, box);
    constexpr int TEXT_MARGINS = 4;
    if (box->fontMetrics().horizontalAdvance(widest) + TEXT_MARGINS > edit.width())
        box->setButtonSymbols(QAbstractSpinBox::NoButtons);
}

// The progress bar with one line of text fitted to it, also on a busy bar
// (where a plain QProgressBar shows no text): the batch step, what is in hand
// and the percentage. Where it is too long, what is in hand is cut in its
// middle, then left out, then the step loses the start of its file name; the
// percentage and "analysis k of n" stay.
class ProgressLine : public QProgressBar {
public:
    using QProgressBar::QProgressBar;

    void setLine(const QString& step, const QString& what)
    {
        step_ = step;
        what_ = what;
        update();
    }

    QString text() const override
    {
        QStringList parts;
        if (!step_.isEmpty()) parts << step_;
        if (!what_.isEmpty()) parts << what_;
        if (maximum() > minimum())
            parts << QString("%1 %").arg((value() - minimum()) * 100 / (maximum() - minimum()));
        const QString full = parts.join(SEPARATOR);
        constexpr int TEXT_MARGINS = 12;
        const int room = width() - TEXT_MARGINS;
        const QFontMetrics metrics = fontMetrics();
        if (metrics.horizontalAdvance(full) <= room) return full;
        if (!what_.isEmpty()) {
            const int whatIndex = step_.isEmpty() ? 0 : 1;
            QStringList others = parts;
            others[whatIndex].clear();
            const int left = room - metrics.horizontalAdvance(others.join(SEPARATOR));
            if (left >= metrics.horizontalAdvance(what_.left(6) + QChar(0x2026))) {
                parts[whatIndex] = metrics.elidedText(what_, Qt::ElideMiddle, left);
                return parts.join(SEPARATOR);
            }
            if (!step_.isEmpty()) parts.removeAt(whatIndex);
        }
        if (step_.isEmpty()) return metrics.elidedText(parts.join(SEPARATOR), Qt::ElideMiddle, room);
        QStringList others = parts;
        others[0].clear();
        const int left = std::max(0, room - metrics.horizontalAdvance(others.join(SEPARATOR)));
        parts[0] = metrics.elidedText(step_, Qt::ElideLeft, left);
        return parts.join(SEPARATOR);
    }

private:
    static constexpr const char* SEPARATOR = " – ";
    QString step_;
    QString what_;
};

std::vector<std::string> memoLines(const QString& text)
{
    std::vector<std::string> lines;
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
    return lines;
}

}  // namespace

std::optional<Georeference> georeferenceFromTexts(const TextField& pixelSize, const TextField& east,
                                                  const TextField& north)
{
    const auto read = [](const TextField& field) {
        const auto local = parseDecimal(field.text);
        return local ? local : parseDecimal(field.text, '.');
    };
    const auto ps = read(pixelSize), e = read(east), n = read(north);
    if (!ps || !e || !n) return std::nullopt;
    return Georeference{*ps, *e, *n};
}

QFont roundedFont(int pixelSize)
{
    QFont font("Arial Rounded MT Bold");
    font.setPixelSize(pixelSize);
    return font;
}

FrameWindow::FrameWindow(FrameFields& fields, WindowHost& host, Program program, const QString& caption,
                         FrameHandlers handlers)
    : fields_(fields), host_(host)
{
    setObjectName("TFORM1");
    setWindowTitle(caption);
    // It opens at the tables' size and may be enlarged: the view takes the
    // extra space, the other controls keep their places to their corner.
    setMinimumSize(CLIENT_WIDTH, CLIENT_HEIGHT);
    resize(CLIENT_WIDTH, CLIENT_HEIGHT);
    setFont(pixelFont(WINDOW_FONT_PX, false));
    buildFrame(program, handlers);
    help_ = new HelpWindow(program, this);
    host_.attach(this);
}

FrameWindow::~FrameWindow()
{
    host_.attach(nullptr);
}

void FrameWindow::buildFrame(Program program, const FrameHandlers& handlers)
{
    auto* panel = new QFrame(this);
    panel->setObjectName("Panel1");
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setGeometry(8, 8, 424, 424);
    view_ = new RasterView(fields_.Image1, panel);
    view_->setObjectName("Image1");
    view_->setGeometry(2, 2, 400, 400);
    connect(view_, &RasterView::hovered, this, [this](int x, int y) {
        hoverX_ = x;
        hoverY_ = y;
        showStatus();
    });
    load_ = handlers.Button1Click;
    setAcceptDrops(true);
    buildViewTools(panel);
    status_ = new QLabel(this);
    status_->setObjectName("statusLine");
    status_->setGeometry(8, 434, 424, 20);
    status_->setFont(pixelFont(11, false));

    addButton("Button1", "Nahrát data", {440, 8, 99, 25}, handlers.Button1Click);
    addButton("Button2", "Zobrazit", {568, 8, 99, 25}, handlers.Button2Click);
    addLabel("Label26", "X", {440, 40}, {11, 22}, pixelFont(16, true));
    addIntegerField("SpinEdit1", fields_.SpinEdit1, {464, 42, 66, 23});
    addLabel("Label27", "Y", {440, 72}, {11, 22}, pixelFont(16, true));
    addIntegerField("SpinEdit2", fields_.SpinEdit2, {464, 72, 66, 23});
    addRadioGroup("showRadio", "co bude zobrazeno", fields_.showRadio, {568, 42, 123, 70});
    addButton("Button3", "Filtrovat", {440, 120, 99, 25}, handlers.Button3Click);
    addRadioGroup("filtrRadio", "jádro filtru", fields_.filtrRadio, {440, 152, 102, 128});
    addLabel("Label3", "Velikost pixelu", {440, 296}, {76, 16});
    const QPoint unitAt = program == Program::Crowngrow ? QPoint(475, 320) : QPoint(488, 319);
    addLabel("Label14", "m", unitAt, {13, 16}, roundedFont(13));
    addLabel("Label8", "Levý horní roh", {440, 344}, {77, 16});
    addLabel("Label9", "E", {536, 360}, {14, 24}, roundedFont(20));
    addLabel("Label10", "N", {536, 388}, {16, 24}, roundedFont(20));
    addButton("Button15", "Načíst HDR", {440, 424, 99, 25}, handlers.Button15Click);

    auto* memo = new QPlainTextEdit(this);
    memo->setObjectName("Memo1");
    memo->setGeometry(440, 456, 240, 71);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Tab moves on to the next control; the memo is one stop, not a trap.
    memo->setTabChangesFocus(true);
    memo->setPlainText(memoText(fields_.Memo1));
    connect(memo, &QPlainTextEdit::textChanged, this,
            [this, memo] { fields_.Memo1.lines = memoLines(memo->toPlainText()); });
    showers_.push_back([this, memo] {
        const QString text = memoText(fields_.Memo1);
        if (memo->toPlainText() == text) return;
        const QSignalBlocker blocker(memo);
        memo->setPlainText(text);
    });

    QPushButton* quit = addButton("Button6", "Konec", {16, 456, 75, 33}, {});
    quit->setFont(pixelFont(15, false));
    connect(quit, &QPushButton::clicked, this, &FrameWindow::Button6Click);
    QPushButton* help = addButton("Button4", "Nápověda", {120, 456, 90, 33}, {});
    help->setFont(pixelFont(15, false));
    connect(help, &QPushButton::clicked, this, &FrameWindow::Button4Click);
    QPushButton* batch = addButton("davkaBtn", "Dávkové zpracování", {250, 456, 160, 40}, handlers.davkaBtnClick);
    batch->setFont(pixelFont(15, true));

    // Long work reports here, in the free strip under the bottom buttons, with
    // the button that stops it (Esc does the same).
    progress_ = new ProgressLine(this);
    progress_->setObjectName("progressBar");
    progress_->setGeometry(16, 506, 310, 22);
    progress_->hide();
    cancel_ = new QPushButton("Přerušit", this);
    cancel_->setObjectName("cancelButton");
    cancel_->setGeometry(332, 504, 78, 26);
    // Keys typed during a run must not press it by chance.
    cancel_->setFocusPolicy(Qt::NoFocus);
    cancel_->hide();
    connect(cancel_, &QPushButton::clicked, this, &FrameWindow::requestCancel);
    // Notes about refused numbers share the strip with the progress bar.
    note_ = new QLabel(this);
    note_->setObjectName("noteLine");
    note_->setGeometry(16, 506, 394, 22);
    // It lies over the progress bar and "Přerušit": clicks go through it.
    note_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QPushButton* FrameWindow::addButton(const char* name, const QString& caption, QRect geometry,
                                    std::function<void()> handler)
{
    auto* button = new QPushButton(caption, this);
    button->setObjectName(name);
    button->setGeometry(geometry);
    if (handler) connect(button, &QPushButton::clicked, this, [this, handler] { runSoon(handler); });
    return button;
}

QLabel* FrameWindow::addLabel(const char* name, const QString& caption, QPoint position, QSize size)
{
    return addLabel(name, caption, position, size, font());
}

QLabel* FrameWindow::addLabel(const char* name, const QString& caption, QPoint position, QSize size,
                              const QFont& font)
{
    auto* label = new QLabel(caption, this);
    label->setObjectName(name);
    label->setFont(font);
    // The labels size themselves to their text; the given size is the least.
    // One that would reach the window's right edge (where a slightly wider
    // font cuts it off) ends in line with the rightmost fields instead.
    const QSize wanted = size.expandedTo(label->sizeHint());
    position.setX(std::min(position.x(), CLIENT_WIDTH - RIGHT_MARGIN - wanted.width()));
    label->setGeometry(QRect(position, wanted));
    return label;
}

QSpinBox* FrameWindow::addIntegerField(const char* name, IntField& field, QRect geometry)
{
    auto* box = new IntegerSpinBox(noteSink(), this);
    box->setObjectName(name);
    box->setGeometry(geometry);
    box->setRange(field.minimum, field.maximum);
    box->setValue(field.get());
    fitWidestValue(box, QString::number(field.maximum));
    connect(box, &QSpinBox::valueChanged, this, [&field](int v) { field.set(v); });
    showers_.push_back([box, &field] {
        const QSignalBlocker blocker(box);
        box->setValue(field.get());
    });
    return box;
}

QDoubleSpinBox* FrameWindow::addDecimalField(const char* name, DecimalField& field, QRect geometry)
{
    auto* box = new DecimalSpinBox(field, noteSink(), this);
    box->setObjectName(name);
    box->setGeometry(geometry);
    box->setLocale(decimalLocale());
    box->setDecimals(field.decimals);
    box->setRange(field.minimum, field.maximum);
    box->setSingleStep(field.increment);
    box->setValue(field.get());
    fitWidestValue(box, box->locale().toString(field.maximum, 'f', field.decimals));
    connect(box, &QDoubleSpinBox::valueChanged, this, [&field](double v) { field.set(v); });
    // The widget rounds to its decimals: it only shows the field, and is never
    // read back (a typed value has at most the field's decimals).
    showers_.push_back([box, &field] {
        const QSignalBlocker blocker(box);
        box->setValue(field.get());
    });
    return box;
}

QLineEdit* FrameWindow::addTextField(const char* name, TextField& field, QRect geometry)
{
    auto* edit = new QLineEdit(QString::fromStdString(field.text), this);
    edit->setObjectName(name);
    edit->setGeometry(geometry);
    connect(edit, &QLineEdit::textEdited, this, [&field](const QString& text) { field.text = text.toStdString(); });
    showers_.push_back([edit, &field] {
        const QString text = QString::fromStdString(field.text);
        if (edit->text() == text) return;
        const QSignalBlocker blocker(edit);
        edit->setText(text);
    });
    return edit;
}

QGroupBox* FrameWindow::addRadioGroup(const char* name, const QString& caption, RadioGroup& field, QRect geometry)
{
    auto* box = new QGroupBox(caption, this);
    box->setObjectName(name);
    box->setGeometry(geometry);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(6, 2, 6, 2);
    column->setSpacing(0);
    auto* group = new QButtonGroup(box);
    for (std::size_t i = 0; i < field.items.size(); ++i) {
        auto* item = new QRadioButton(QString::fromStdString(field.items[i]), box);
        item->setObjectName(QString("%1_item%2").arg(name).arg(i));
        column->addWidget(item);
        group->addButton(item, static_cast<int>(i));
    }
    connect(group, &QButtonGroup::idClicked, this, [&field](int id) { field.select(id); });
    auto show = [group, &field] {
        const QSignalBlocker blocker(group);
        if (QAbstractButton* item = group->button(field.index)) {
            item->setChecked(true);
            return;
        }
        // No item selected: an exclusive group cannot uncheck its last item.
        group->setExclusive(false);
        for (QAbstractButton* item : group->buttons()) item->setChecked(false);
        group->setExclusive(true);
    };
    show();
    showers_.push_back(show);
    return box;
}

void FrameWindow::setTabSequence(std::initializer_list<const char*> names)
{
    std::vector<QWidget*> sequence;
    for (const char* name : names) {
        QWidget* current = control(name);
        Q_ASSERT(current);
        sequence.push_back(current);
        // The items of a radio group follow their group, the view and its
        // buttons their panel.
        for (QWidget* inner : current->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (inner->focusPolicy() & Qt::TabFocus) sequence.push_back(inner);
    }
    // setTabOrder leaves a widget that takes no focus (a panel, a group box)
    // where it is; such a control still holds its place in the sequence.
    std::vector<QWidget*> unfocused;
    for (QWidget* w : sequence) {
        if (w->focusPolicy() != Qt::NoFocus) continue;
        unfocused.push_back(w);
        w->setFocusPolicy(Qt::TabFocus);
    }
    for (std::size_t i = 1; i < sequence.size(); ++i) setTabOrder(sequence[i - 1], sequence[i]);
    for (QWidget* w : unfocused) w->setFocusPolicy(Qt::NoFocus);
}

QWidget* FrameWindow::control(const char* name) const
{
    return findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
}

void FrameWindow::showNote(const QString& text)
{
    note_->setText(text);
}

std::function<void(const QString&, bool)> FrameWindow::noteSink()
{
    return [this](const QString& text, bool lasting) {
        showNote(text);
        noteLasting_ = lasting && !text.isEmpty();
    };
}

void FrameWindow::settleFields()
{
    for (IntegerSpinBox* box : findChildren<IntegerSpinBox*>()) box->settle();
    for (DecimalSpinBox* box : findChildren<DecimalSpinBox*>()) box->settle();
}

void FrameWindow::runSoon(const std::function<void()>& handler)
{
    // The handler runs from the event loop, not inside the click's own mouse
    // event: there the click would hold the mouse, and "Přerušit" could not
    // be pressed during the run. A second click before it starts is dropped.
    if (running_ || pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, handler] {
            pending_ = false;
            run(handler);
        },
        Qt::QueuedConnection);
}

void FrameWindow::run(const std::function<void()>& handler)
{
    // One handler at a time: the window keeps drawing during long work, but
    // nothing it receives meanwhile starts another one.
    if (running_) return;
    // A note on a field just put back (its focus left it for this click)
    // stays for this run; any other note goes.
    if (!noteLasting_) note_->clear();
    // A handler reads the values the fields show: a refused text still being
    // typed gives way to the field's last good value first.
    settleFields();
    noteLasting_ = false;
    std::optional<QString> failure;
    bool cancelled = false;
    beginRun();
    try {
        handler();
    } catch (const RunCancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        failure = QString::fromStdString(e.what());
    }
    endRun();
    countCrowns();
    showFields();
    showPicture();
    // The window takes input again before it reports: the messages of the
    // run ("Hotovo!") come over the progress bar at its last state (a run
    // that ended well at its whole), then the bar goes.
    if (!progress_->isHidden()) {
        const double fraction = host_.progressFraction();
        showProgress(host_.progressContext(), host_.progressText(), !failure && !cancelled && fraction < 0.0 ? 1.0 : fraction);
    }
    host_.endOfRun(!failure && !cancelled);
    progress_->hide();
    note_->show();
    if (failure) host_.showFailure(*failure);
    // A stop the user asked for is information, and none at all when the
    // window is closing because of it.
    if (cancelled && !closeAfterRun_) host_.showMessage(QCoreApplication::translate("forest", "Cancelled by the user."));
    if (closeAfterRun_) close();
}

void FrameWindow::beginRun()
{
    running_ = true;
    cancelRequested_ = false;
    closeAfterRun_ = false;
    QWidget* focused = QApplication::focusWidget();
    focusBeforeRun_ = focused && isAncestorOf(focused) ? focused : nullptr;
    // The program's controls take no input while it works: clicks and keys
    // made meanwhile are dropped, not queued for later.
    disabledForRun_.clear();
    for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!w->isEnabled() || w == cancel_ || w == progress_ || w->objectName() == "Panel1" || qobject_cast<QLabel*>(w))
            continue;
        w->setEnabled(false);
        disabledForRun_.push_back(w);
    }
    cancel_->setEnabled(true);  // shown with the progress of long work
    QApplication::setOverrideCursor(Qt::BusyCursor);
}

void FrameWindow::endRun()
{
    QApplication::restoreOverrideCursor();
    cancel_->hide();
    for (QWidget* w : disabledForRun_) w->setEnabled(true);
    disabledForRun_.clear();
    if (focusBeforeRun_) focusBeforeRun_->setFocus();
    running_ = false;
}

void FrameWindow::requestCancel()
{
    if (!running_) return;
    cancelRequested_ = true;
    cancel_->setEnabled(false);  // pressed once; the run stops at its next step
}

void FrameWindow::dataReplaced(Replaced what)
{
    if (!statusData_) return;
    const CoreData& shown = *statusData_;
    switch (what) {
    case Replaced::Loaded:
        drawGrey(shown.OBR1, shown.NX, shown.NY, fields_.Image1);
        topsCurrent_ = false;
        crownsCurrent_ = false;
        if (shown.cellCount() == 0)
            showNote(QCoreApplication::translate("forest", "The loaded raster is empty: \"X\" or \"Y\" is 0"));
        break;
    case Replaced::Filtered:
        if (shown.filteredMatches()) drawGrey(shown.OBR2, shown.NX, shown.NY, fields_.Image1);
        break;
    case Replaced::Maxima:
        topsCurrent_ = true;
        break;
    case Replaced::Crowns:
        crownsCurrent_ = true;
        break;
    }
    view_->setCurrent(topsCurrent_, crownsCurrent_);
    countCrowns();
    showPicture();
}

void FrameWindow::showFields()
{
    for (const auto& show : showers_) show();
}

void FrameWindow::showPicture()
{
    view_->pictureChanged();
    showStatus();
}

void FrameWindow::buildViewTools(QWidget* panel)
{
    // A column of small buttons in the panel's free strip right of the view.
    const struct {
        const char* name;
        const char* text;
        const char* tip;
        bool checkable;
    } tools[] = {
        {"zoomIn", "+", "Přiblížit (kolečko myši, klávesa +)", false},
        {"zoomOut", "−", "Oddálit (kolečko myši, klávesa −)", false},
        {"zoomOneToOne", "1:1", "Jeden pixel obrazovky na buňku", false},
        {"zoomFit", "▣", "Celý rastr v okně", false},
        {"showTops", "◯", "", false},
        {"showOutlines", "▢", "Obrysy korun", true},
    };
    int top = 2;
    for (const auto& t : tools) {
        auto* button = new QToolButton(panel);
        button->setObjectName(t.name);
        button->setText(QString::fromUtf8(t.text));
        button->setToolTip(QString::fromUtf8(t.tip));
        button->setCheckable(t.checkable);
        button->setFocusPolicy(Qt::TabFocus);
        button->setAutoRaise(true);
        button->setFont(pixelFont(t.text[1] == ':' ? 8 : 12, false));
        button->setGeometry(403, top, 19, 19);
        top += 21;
        viewTools_.push_back(button);
    }
    connect(viewTools_[0], &QToolButton::clicked, view_, [this] { view_->zoomBy(1, view_->viewport()->rect().center()); });
    connect(viewTools_[1], &QToolButton::clicked, view_, [this] { view_->zoomBy(-1, view_->viewport()->rect().center()); });
    connect(viewTools_[2], &QToolButton::clicked, view_, &RasterView::oneToOne);
    connect(viewTools_[3], &QToolButton::clicked, view_, &RasterView::fit);
    // The marks of the tops: when zoomed out, always, never, in turn.
    const auto showTopMarks = [this, button = viewTools_[4]] {
        switch (view_->topMarks()) {
        case TopMarks::ZoomedOut:
            button->setText(QString::fromUtf8("◯"));
            button->setToolTip(QString::fromUtf8("Značky vrcholů při oddálení (klepnutím: vždy)"));
            break;
        case TopMarks::Always:
            button->setText(QString::fromUtf8("◉"));
            button->setToolTip(QString::fromUtf8("Značky vrcholů vždy (klepnutím: nikdy)"));
            break;
        case TopMarks::Never:
            button->setText(QString::fromUtf8("⊘"));
            button->setToolTip(QString::fromUtf8("Bez značek vrcholů (klepnutím: při oddálení)"));
            break;
        }
    };
    showTopMarks();
    connect(viewTools_[4], &QToolButton::clicked, view_, [this, showTopMarks] {
        const TopMarks next = view_->topMarks() == TopMarks::ZoomedOut ? TopMarks::Always
                              : view_->topMarks() == TopMarks::Always  ? TopMarks::Never
                                                                       : TopMarks::ZoomedOut;
        view_->setTopMarks(next);
        showTopMarks();
    });
    connect(viewTools_[5], &QToolButton::toggled, view_, &RasterView::setOutlinesShown);
    viewTools_[5]->hide();  // until the program has crowns to outline
}

void FrameWindow::setSources(ViewSources view, StatusSources status)
{
    viewTools_[5]->setVisible(static_cast<bool>(view.crownAt));
    statusData_ = view.data;
    view_->setSources(std::move(view));
    statusSources_ = std::move(status);
    countCrowns();
    showStatus();
}

QString FrameWindow::statusText() const
{
    return statusText(0);
}

// Shorter forms, each keeping more of what matters most: 1 closes up the
// gaps, 2 gives the map place to the metre, 3 the heights to the decimetre,
// 4 leaves the map place out.
QString FrameWindow::statusText(int shorter) const
{
    const auto number = [](double v, int decimals) {
        QString text = QString::number(v, 'f', decimals);
        return text.replace('.', QChar(decimalSeparator()));
    };
    const QString gap = shorter >= 1 ? " " : "  ";
    QStringList parts;
    const CoreData* shown = statusData_;
    if (hoverX_ >= 0 && hoverY_ >= 0) {
        parts << QString("x %1%2y %3").arg(hoverX_).arg(gap).arg(hoverY_);
        if (statusSources_.georeference && shorter < 4) {
            if (const auto place = statusSources_.georeference()) {
                // The centre of the cell; rows run south.
                const double east = place->east + (hoverX_ + 0.5) * place->pixelSize;
                const double north = place->north - (hoverY_ + 0.5) * place->pixelSize;
                const int decimals = shorter >= 2 ? 0 : 2;
                parts << QString("E %1%2N %3").arg(number(east, decimals), gap, number(north, decimals));
            }
        }
        if (shown && hoverX_ < shown->NX && hoverY_ < shown->NY) {
            const std::size_t i = static_cast<std::size_t>(hoverY_) * static_cast<std::size_t>(shown->NX) +
                                  static_cast<std::size_t>(hoverX_);
            const int decimals = shorter >= 3 ? 1 : 2;
            const QString source = shown->sourceMatches() ? number(shown->OBR1[i], decimals) : QString("–");
            const QString filtered = shown->filteredMatches() ? number(shown->OBR2[i], decimals) : QString("–");
            parts << QString("%1 / %2 m").arg(source, filtered);
        }
    }
    // Tops and crowns of an earlier raster are not counted.
    QStringList counts;
    if (shown && (topsCurrent_ || shown->POCETLM == 0)) counts << QString("vrcholy %1").arg(shown->POCETLM);
    if (crowns_ >= 0) counts << QString("koruny %1").arg(crowns_);
    if (!counts.isEmpty()) parts << counts.join(gap);
    return parts.join(shorter >= 1 ? "  " : "   ");
}

void FrameWindow::showStatus()
{
    // The first form that fits the line; the shortest is cut at its end.
    constexpr int SHORTEST = 4;
    const QFontMetrics metrics = status_->fontMetrics();
    const int room = status_->width();
    QString text;
    for (int shorter = 0; shorter <= SHORTEST; ++shorter) {
        text = statusText(shorter);
        if (metrics.horizontalAdvance(text) <= room) break;
    }
    status_->setText(metrics.elidedText(text, Qt::ElideRight, room));
}

void FrameWindow::countCrowns()
{
    // Counted once a handler has ended, not at every move of the mouse.
    crowns_ = statusSources_.crowns && crownsCurrent_ ? statusSources_.crowns() : -1;
}

void FrameWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Every control keeps its place to its own corner of the window: those
    // right of the view to the right edge, those under it to the bottom; the
    // view's panel takes what the window grew by.
    if (placesAtStart_.empty()) {
        for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (!w->isWindow()) placesAtStart_.emplace_back(w, w->geometry());
    }
    const int dx = width() - CLIENT_WIDTH;
    const int dy = height() - CLIENT_HEIGHT;
    constexpr int VIEW_RIGHT = 432;   // right edge of the view's panel
    constexpr int VIEW_BOTTOM = 432;  // bottom edge of the view's panel
    for (const auto& [w, place] : placesAtStart_) {
        QRect r = place;
        if (w->objectName() == "Panel1") {
            r.setSize(place.size() + QSize(dx, dy));
        } else if (w == status_) {
            r.translate(0, dy);
            r.setWidth(place.width() + dx);
        } else {
            r.translate(place.left() >= VIEW_RIGHT ? dx : 0, place.top() >= VIEW_BOTTOM ? dy : 0);
        }
        w->setGeometry(r);
    }
    view_->resize(QSize(400, 400) + QSize(dx, dy));
    for (QToolButton* tool : viewTools_) tool->move(403 + dx, tool->y());
    showStatus();  // fitted to the line's new width
}

void FrameWindow::showProgress(const QString& step, const QString& what, double fraction)
{
    constexpr int STEPS = 1000;
    if (fraction < 0.0) {
        progress_->setRange(0, 0);
    } else {
        progress_->setRange(0, STEPS);
        progress_->setValue(static_cast<int>(std::min(fraction, 1.0) * STEPS));
    }
    static_cast<ProgressLine*>(progress_)->setLine(step, what);
    // The bar has the strip to itself while it shows.
    note_->hide();
    progress_->show();
    if (running_) cancel_->show();
}

QString FrameWindow::progressLine() const
{
    return progress_->text();
}

void FrameWindow::loadDropped(const QString& path)
{
    // A dropped raster is loaded as "Nahrát data" loads it, with the size in
    // "X" and "Y" and no dialog.
    if (running_ || pending_ || !load_) return;
    host_.presetOpen(QFile::encodeName(path).toStdString());
    runSoon(load_);
}

void FrameWindow::dragEnterEvent(QDragEnterEvent* event)
{
    // A file dropped anywhere on the window, the view included (the text
    // fields take it as text), is loaded.
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.size() == 1 && urls.front().isLocalFile() && QFileInfo(urls.front().toLocalFile()).isFile())
        event->acceptProposedAction();
}

void FrameWindow::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return;
    event->acceptProposedAction();
    loadDropped(urls.front().toLocalFile());
}

void FrameWindow::keyPressEvent(QKeyEvent* event)
{
    if (running_ && event->key() == Qt::Key_Escape) {
        requestCancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FrameWindow::Button4Click()
{
    help_->Button4Click();
}

void FrameWindow::Button6Click()
{
    close();
}

void FrameWindow::closeEvent(QCloseEvent* event)
{
    if (running_) {
        // Closing during a run asks first; a yes cancels the run, and the
        // window closes once it has stopped.
        event->ignore();
        const auto answer = QMessageBox::question(this, windowTitle(),
                                                  QCoreApplication::translate("forest", "A run is in progress. Cancel it and close the window?"));
        if (answer == QMessageBox::Yes && running_) {
            closeAfterRun_ = true;
            requestCancel();
        }
        return;
    }
    // The help window goes with the main window.
    help_->close();
    event->accept();
}

}  // namespace forest::qtview
