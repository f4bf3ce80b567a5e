#include "app/window_environment.h"

#include <QByteArray>
#include <QtGlobal>

namespace qv {

void PrepareWindowEnvironment() {
    // Every field is read-only: an input method (and with ibus, its bus)
    // would be set up for keys that never become text.
    qputenv("QT_IM_MODULE", "none");
    // Qt's accessibility bridge asks the session bus where the
    // accessibility bus is. Without an address libdbus would start a bus of
    // its own through dbus-launch for that one question; the bridge finds
    // the accessibility bus through the display's AT_SPI_BUS property
    // instead, and nothing else here uses the session bus.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
}

}  // namespace qv
