#pragma once
// Message lookup: key -> text of the active language file (section "message_string").

#include <QString>

namespace zelk {

QString GetMsgText(const QString& key);

}  // namespace zelk
