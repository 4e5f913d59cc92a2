#pragma once
// The system-wide hot key of the main window (Ctrl+Alt+F11): an X11 key grab on the root
// window when the session is X11. Elsewhere (Wayland, no display) it is not available.
// Main thread only.

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace zelk {

class THotKey : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    enum class Result { Registered, NotAvailable, HeldByOther };

    explicit THotKey(QObject* parent = nullptr);
    ~THotKey() override;

    // Grabs Ctrl+Alt+F11 (with and without Num Lock and Caps Lock). HeldByOther when another
    // X client has it; NotAvailable when the session has no X11 connection.
    Result Register();
    void Unregister();
    bool Registered() const { return keycode_ != 0; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

Q_SIGNALS:
    void pressed();

private:
    unsigned keycode_ = 0;
};

}  // namespace zelk
