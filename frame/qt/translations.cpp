#include "frame/qt/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include "core/messages.h"

namespace forest::qtview {

namespace {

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
    if (qt_.load(locale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qt_);
    setTranslation(&translatedByQt);
}

Translations::~Translations()
{
    if (!loaded_) return;
    setTranslation(nullptr);
    QCoreApplication::removeTranslator(&qt_);
    QCoreApplication::removeTranslator(&own_);
}

}  // namespace forest::qtview
