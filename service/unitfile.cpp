#include "service/unitfile.h"

#include <QDir>

namespace zelk {

namespace {

bool HasControlChar(const QString& s) {
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    return false;
}

}  // namespace

QString QuoteExecArg(const QString& arg) {
    QString out = QStringLiteral("\"");
    for (QChar c : arg) {
        // Backslash and quote end or escape the word; % starts a specifier, $ a variable.
        if (c == QLatin1Char('\\') || c == QLatin1Char('"')) out += QLatin1Char('\\');
        if (c == QLatin1Char('%')) out += QLatin1Char('%');
        if (c == QLatin1Char('$')) out += QLatin1Char('$');
        out += c;
    }
    return out + QLatin1Char('"');
}

QString UnitText(const TServiceUnit& unit, QString* why) {
    for (const QString* path : {&unit.program, &unit.home}) {
        if (!QDir::isAbsolutePath(*path) || HasControlChar(*path)) {
            if (why) *why = QStringLiteral("\"%1\" cannot be used in a unit: an absolute path without control characters is needed")
                                .arg(QString(*path).replace(QLatin1Char('\n'), QLatin1String("\\n")));
            return {};
        }
    }
    // systemd reads the program's own path with its specifiers but without the escapes and
    // variables of the arguments: a path with these characters cannot be written so it reads back.
    for (QChar c : unit.program)
        if (QStringLiteral("$\"\\'").contains(c)) {
            if (why) *why = QStringLiteral("the program's path %1 holds %2, which a unit cannot name: move the program").arg(unit.program, c);
            return {};
        }
    QString program = unit.program;
    program.replace(QLatin1Char('%'), QLatin1String("%%"));
    QString description = unit.description;
    for (QChar& c : description)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
    description.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QStringLiteral(
               "[Unit]\n"
               "Description=%1\n"
               // The device servers are on the network: start once it is up.
               "Wants=network-online.target\n"
               "After=network-online.target\n"
               "\n"
               "[Service]\n"
               // READY=1 comes once every mapping is built.
               "Type=notify\n"
               "NotifyAccess=main\n"
               "ExecStart=%2 --service --home %3\n"
               "Restart=%4\n"
               "StandardError=journal\n"
               "\n"
               "[Install]\n"
               "WantedBy=multi-user.target\n")
        .arg(description, QLatin1Char('"') + program + QLatin1Char('"'), QuoteExecArg(unit.home), unit.restart);
}

}  // namespace zelk
