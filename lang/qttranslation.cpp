/*
 * Loads the Qt base translation named by the active language file and installs it on the
 * application; an empty key, no application or a failed load gives false.
 */
#include "lang/qttranslation.h"

#include "core/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace zelk {

bool InstallQtTranslation() {
    const QString locale = LangText(kSecLangGlobal, QStringLiteral("QtLocale"), false).trimmed();
    if (locale.isEmpty() || !QCoreApplication::instance()) return false;
    // Installing does not copy the translator, so the application owns it.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_") + locale, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace zelk
