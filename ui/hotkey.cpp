/*
 * Grabs Ctrl+Alt+F11 on the X root window and emits pressed when it arrives. Register finds the
 * keycode, takes the grabs and installs this object as a native event filter; Unregister reverses
 * that. A nonzero keycode_ marks the registered state and guards all three methods.
 */
#include "ui/hotkey.h"

#include <QGuiApplication>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <cstdlib>

namespace zelk {

namespace {

constexpr xcb_keysym_t kF11 = 0xffc8;         // XK_F11
constexpr xcb_keysym_t kSwitchVT11 = 0x1008fe0b;  // XF86Switch_VT_11
constexpr uint16_t kModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;  // Ctrl+Alt
// Num Lock (Mod2) and Caps Lock change the state bits; the grab must hold with either on.
constexpr uint16_t kIgnored[] = {0, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};

xcb_connection_t* Connection() {
    // Null without an application object or when Qt does not run on X11; Register then reports
    // NotAvailable.
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t Root(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Uses the first screen only.
    return it.rem ? it.data->root : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

}  // namespace

THotKey::THotKey(QObject* parent) : QObject(parent) {}

THotKey::~THotKey() { Unregister(); }

THotKey::Result THotKey::Register() {
    if (keycode_) return Result::Registered;
    xcb_connection_t* c = Connection();
    if (!c) return Result::NotAvailable;
    const xcb_window_t root = Root(c);
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c);
    if (!syms || root == XCB_WINDOW_NONE) {
        if (syms) xcb_key_symbols_free(syms);
        return Result::NotAvailable;
    }
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, kF11);
    // The returned array ends with XCB_NO_SYMBOL, so a first element equal to it means no key
    // produces F11. The array comes from malloc and is released with free.
    if (!codes || codes[0] == XCB_NO_SYMBOL) {
        std::free(codes);
        xcb_key_symbols_free(syms);
        return Result::NotAvailable;
    }
    const xcb_keycode_t code = codes[0];
    std::free(codes);
    // Where the keymap makes Ctrl+Alt+F11 the switch to console 11 (the X server's default),
    // the server takes the key before any grab: a window hidden behind it could never be
    // brought back, so the key counts as held.
    bool serverKey = false;
    // Looks through the first eight keysym columns, because the console switch sits on a modifier
    // level of the key and not on its plain one.
    for (int column = 0; column < 8; ++column)
        if (xcb_key_symbols_get_keysym(syms, code, column) == kSwitchVT11) serverKey = true;
    xcb_key_symbols_free(syms);
    if (serverKey) return Result::HeldByOther;
    bool held = false;
    for (uint16_t extra : kIgnored) {
        // X matches a grab's modifiers exactly, so each lock combination needs its own grab. With
        // Num Lock on, the state is 0x0c | 0x10 = 0x1c. The checked form lets xcb_request_check
        // report a refusal right here.
        xcb_void_cookie_t ck = xcb_grab_key_checked(c, 1, root, kModifiers | extra, code, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* e = xcb_request_check(c, ck)) {
            held = true;  // BadAccess: another client grabbed it first
            std::free(e);
        }
    }
    if (held) {
        // One refusal gives up all four, so the key never works only in some lock states.
        // Ungrabbing a combination this client does not hold has no effect.
        for (uint16_t extra : kIgnored) xcb_ungrab_key(c, code, root, kModifiers | extra);
        xcb_flush(c);
        return Result::HeldByOther;
    }
    keycode_ = code;
    QCoreApplication::instance()->installNativeEventFilter(this);
    return Result::Registered;
}

void THotKey::Unregister() {
    if (!keycode_) return;
    // The connection may already be gone when the application object is; the filter and keycode_
    // are still dealt with below.
    if (xcb_connection_t* c = Connection()) {
        const xcb_window_t root = Root(c);
        for (uint16_t extra : kIgnored) xcb_ungrab_key(c, static_cast<xcb_keycode_t>(keycode_), root, kModifiers | extra);
        xcb_flush(c);
    }
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    keycode_ = 0;
}

bool THotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    if (!keycode_ || eventType != "xcb_generic_event_t") return false;
    // The top bit only marks events sent by another client, so it is masked off before comparing.
    if ((ev->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
    // Drops the lock bits: a state of 0x1c becomes 0x0c and matches. Shift stays in the comparison
    // below, so Ctrl+Alt+Shift+F11 is not taken.
    const uint16_t mods = key->state & ~(XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK);
    if (key->detail != keycode_ || (mods & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT)) != kModifiers)
        return false;
    emit pressed();
    // True stops Qt from handling the key press any further.
    return true;
}

}  // namespace zelk
