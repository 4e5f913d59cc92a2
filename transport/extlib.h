#pragma once
// The optional extension library (its interface: include/dorvek/extlib.h) and its call points.
// Every data block of every port passes through these; while no library is loaded each call
// returns "not handled" at once and the data flows unchanged. The calls are safe from any
// thread; Load and Unload run on the main thread while no mapping runs.

#include <QString>
#include <functional>

namespace zelk {

class TBaseMainTransClass;

constexpr int kTransBufSize = 16384;

namespace extlib {

enum PortEventCode : int { pe_opened = 0, pe_closed = 1, pe_created = 10, pe_deleted = 11 };

bool Loaded();

// Loads `folder` + `name` (a plain file name: "/" and ".." are refused), resolves the nine
// exports and calls InitExtDll. False with the reason in `why` when nothing was loaded.
bool Load(const QString& folder, const QString& name, QString* why);
// Calls FreeExtDll (also after the library was switched off) and unloads it.
void Unload();
// Where the one line goes that says a failing library was switched off (default: stderr).
void SetReport(std::function<void(const QString&)> report);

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
