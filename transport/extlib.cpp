#include "transport/extlib.h"

namespace zelk::extlib {

// No library is loaded in this build of the engine: every call is "not handled".
bool Loaded() { return false; }
bool VComRecEvent(TBaseMainTransClass*, const QString&, char*, int&) { return false; }
bool NetQueryEvent(TBaseMainTransClass*, const QString&, char*, int&) { return false; }
bool NetRecEvent(TBaseMainTransClass*, const QString&, char*, int&) { return false; }
bool VComQueryEvent(TBaseMainTransClass*, const QString&, char*, int&) { return false; }
void AfterVComRecEvent(TBaseMainTransClass*, const QString&, char*, int&) {}
void AfterNetRecEvent(TBaseMainTransClass*, const QString&, char*, int&) {}
void VComEvent(TBaseMainTransClass*, const QString&, int) {}

}  // namespace zelk::extlib
