#include "core/msgtext.h"

namespace zelk {

// Placeholder until the language files are loaded: the key itself.
QString GetMsgText(const QString& key) { return key; }

}  // namespace zelk
