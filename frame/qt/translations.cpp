#include "frame/qt/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include "core/messages.h"

namespace forest::qtview {

namespace {

// Texts of Qt's file dialog (its type column) that Qt's own Czech translation
// lacks; forest_cs.ts translates them under Qt's context.
[[maybe_unused]] const char* const FILE_DIALOG_TEXTS[][2] = {
    QT_TRANSLATE_NOOP3("QAbstractFileIconProvider", "Folder", "All other platforms"),
};
[[maybe_unused]] const char* const FILE_DIALOG_PLAIN_TEXTS[] = {
    QT_TRANSLATE_NOOP("QAbstractFileIconProvider", "Drive"),
    QT_TRANSLATE_NOOP("QAbstractFileIconProvider", "Unknown"),
};

std::string translatedByQt(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text).toStdString();
}

}  // namespace

Translations::Translations(const QLocale& locale)
{
    // Qt's dialogs follow only where the programs' own texts do, so that one
    // window never mixes two languages.
    loaded_ = own_.load(locale, "forest", "_", ":/i18n");
    if (!loaded_) return;
    QCoreApplication::installTranslator(&own_);
    qtLoaded_ = qt_.load(locale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (qtLoaded_) QCoreApplication::installTranslator(&qt_);
    setTranslation(&translatedByQt);
}

Translations::~Translations()
{
    if (!loaded_) return;
    setTranslation(nullptr);
    QCoreApplication::removeTranslator(&qt_);
    QCoreApplication::removeTranslator(&own_);
}

QLocale windowLocale()
{
    return QLocale(QLocale::Czech, QLocale::CzechRepublic);
}

WindowLanguage::WindowLanguage() : translations_(windowLocale())
{
    QLocale::setDefault(windowLocale());
}

WindowLanguage::~WindowLanguage()
{
    QLocale::setDefault(previous_);
}

}  // namespace forest::qtview
