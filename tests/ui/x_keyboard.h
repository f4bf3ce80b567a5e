// Types keys on the X server as its keyboard would, through the server's test
// extension, on a connection of its own. Apart from the Qt code: Xlib's
// macros (Bool, Status, CursorShape) clash with Qt's names.
#pragma once

struct _XDisplay;  // Xlib's display

namespace qv::test {

class XKeyboard {
public:
    enum class Key { kEscape, kReturn, kSpace };

    XKeyboard();  // on $DISPLAY
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    // The server is there and has the test extension.
    bool Ready() const;
    // Pressed and let go; returns once the server has taken both.
    void Press(Key key);

private:
    _XDisplay* m_display;
};

}  // namespace qv::test
