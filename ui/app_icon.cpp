#include "ui/app_icon.h"

#include <QString>

// The resources live in a static library; without this the linker may drop
// them, since nothing refers to them by symbol.
static void InitWindowResources() {
    Q_INIT_RESOURCE(resources);
}

namespace qv {

QIcon AppIcon() {
    static const bool loaded = (InitWindowResources(), true);
    (void)loaded;
    return QIcon(QStringLiteral(":/qv/app-icon-48.png"));
}

}  // namespace qv
