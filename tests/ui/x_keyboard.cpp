/*
 * Opens its own X connection on $DISPLAY and types each key as a press then a release through the
 * XTest extension, flushing and waiting until the server has handled both.
 */
#include "tests/ui/x_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qv::test {

XKeyboard::XKeyboard() : m_display(XOpenDisplay(nullptr)) {}

XKeyboard::~XKeyboard() {
    if (m_display != nullptr) XCloseDisplay(m_display);
}

bool XKeyboard::Ready() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return m_display != nullptr &&
           XTestQueryExtension(m_display, &event, &error, &major, &minor) != False;
}

void XKeyboard::Press(Key key) {
    // Any key other than kEscape or kReturn becomes the space bar.
    const KeySym symbol = key == Key::kEscape   ? XK_Escape
                          : key == Key::kReturn ? XK_Return
                                                : XK_space;
    const unsigned int code = XKeysymToKeycode(m_display, symbol);
    XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    // XSync makes Press return only once the server has processed both fake events.
    XSync(m_display, False);
}

}  // namespace qv::test
