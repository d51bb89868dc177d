// The user's language: under Czech settings Qt's own dialogs speak Czech
// (Qt's translation, qtbase_cs) and so do the programs' own messages, progress
// texts and command-line messages (forest_cs, built from
// frame/qt/translations/forest_cs.ts). Under any other settings both stay
// English. The Czech captions of the windows and the help text are the same
// under all settings.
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

private:
    QTranslator qt_;
    QTranslator own_;
    bool loaded_ = false;
};

}  // namespace forest::qtview
