#pragma once
// Whether this process can show a window at all. Without a display Qt ends the process as soon
// as the application object is made (an abort, with advice to reinstall), so the start checks
// first and says why.

#include <QString>

struct xcb_connection_t;

namespace zelk {

class DisplayCheck {
public:
    // Looks for a display: a Qt platform named in QT_QPA_PLATFORM other than X11, a Wayland
    // socket, or an X server that accepts a connection (DISPLAY).
    DisplayCheck();
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;

    bool Ok() const { return ok_; }
    // Why there is none: "DISPLAY and WAYLAND_DISPLAY are not set", "cannot connect to the X
    // server :5", ...
    const QString& Why() const { return why_; }
    // The X connection of the check is held until the application has its own: an X server
    // that resets when its last client leaves (Xvfb) would otherwise refuse the next one for
    // a moment. Call once the application object exists.
    void Release();

private:
    bool ok_ = false;
    QString why_;
    xcb_connection_t* x_ = nullptr;
};

}  // namespace zelk
