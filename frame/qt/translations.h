// The language of the messages. The windows speak Czech under every setting,
// as their captions and help text do: Qt's own dialogs and buttons (Qt's
// translation, qtbase_cs) and the programs' own messages, progress texts and
// notes (forest_cs, built from frame/qt/translations/forest_cs.ts). The
// command line follows the user's settings: Czech under Czech settings,
// English under any other.
#pragma once

#include <QLocale>
#include <QTranslator>

namespace forest::qtview {

// Installs the translations for the locale into the running application and
// routes the core's messages (core/messages.h) through them; removes them
// again when it goes.
class Translations {
public:
    explicit Translations(const QLocale& locale = QLocale::system());
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

    // Whether the programs' own translation for the locale was found.
    bool loaded() const { return loaded_; }
    // Whether Qt's own translation for it was found too.
    bool qtLoaded() const { return qtLoaded_; }

private:
    QTranslator qt_;
    QTranslator own_;
    bool loaded_ = false;
    bool qtLoaded_ = false;
};

// The windows' language: Czech.
QLocale windowLocale();

// The windows' language for the application's lifetime: the translations for
// it, and it as Qt's default locale, which names the file types in Qt's file
// dialog and writes its dates and sizes. The decimal fields keep the separator
// of the user's settings (they carry their own locale), and so do the files
// (the C library's settings).
class WindowLanguage {
public:
    WindowLanguage();
    ~WindowLanguage();
    WindowLanguage(const WindowLanguage&) = delete;
    WindowLanguage& operator=(const WindowLanguage&) = delete;

    const Translations& translations() const { return translations_; }

private:
    QLocale previous_;
    Translations translations_;
};

}  // namespace forest::qtview
