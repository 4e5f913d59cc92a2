#pragma once
// Call points of the optional extension library. Every data block of every port passes
// through these; while no library is loaded each call returns "not handled" at once and the
// data flows unchanged. Loading the library (dlopen of GAppPath + ExtDll) plugs in here.
// Safe from any thread.

#include <QString>

namespace zelk {

class TBaseMainTransClass;

constexpr int kTransBufSize = 16384;

namespace extlib {

enum PortEventCode : int { pe_opened = 0, pe_closed = 1, pe_created = 10, pe_deleted = 11 };

bool Loaded();

// Each returns true when the library handled the call; `buf` (kTransBufSize bytes) and
// `count` then hold its output (count <= 0: nothing to pass on).
bool VComRecEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count);
bool NetQueryEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count);
bool NetRecEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count);
bool VComQueryEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count);
// The library may change the bytes in place and the count that is then counted.
void AfterVComRecEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count);
void AfterNetRecEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count);
// Main thread: port created / opened / closed / about to be deleted.
void VComEvent(TBaseMainTransClass* owner, const QString& name, int code);

}  // namespace extlib
}  // namespace zelk
