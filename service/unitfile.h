#pragma once
// The systemd unit of the service ZELKService: what it says and how its text is written.

#include <QString>

namespace zelk {

inline constexpr char kServiceName[] = "ZELKService";
inline constexpr char kServiceUnit[] = "ZELKService.service";

struct TServiceUnit {
    QString program;       // absolute path of dorvek
    QString home;          // the folder with ZELK.INI the service runs on
    QString description;   // Description=
    QString restart = QStringLiteral("on-failure");   // Restart=
};

// The unit file's text, or an empty string with the reason in `why` when a path cannot be put
// into a unit (not absolute, or a control character that would start a new line of the unit).
QString UnitText(const TServiceUnit& unit, QString* why);

// One word of ExecStart=: quoted, with the characters systemd would expand escaped.
QString QuoteExecArg(const QString& arg);

}  // namespace zelk
