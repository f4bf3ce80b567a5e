#include "ui/sleep_inhibitor.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QList>
#include <QVariant>

namespace qv {
namespace {

const char kLogindService[] = "org.freedesktop.login1";
const char kLogindPath[] = "/org/freedesktop/login1";
const char kLogindManager[] = "org.freedesktop.login1.Manager";

// Suspend, the idle action, a shutdown and closing the lid would each cut the
// unit off mid-write. The lid needs its own entry: by default logind's lid
// handling pays no heed to a plain sleep lock. "block" (not "delay") because
// no amount of delay makes an interrupted flash safe.
const char kWhat[] = "sleep:idle:shutdown:handle-lid-switch";
const char kWho[] = "Quorvel Update";
const char kMode[] = "block";

QDBusUnixFileDescriptor TakeLock(const QDBusConnection& bus, const QString& why, int timeoutMs) {
    // logind hands the lock out as a file descriptor; a bus that cannot carry
    // one cannot give us a lock.
    if (!bus.isConnected() ||
        !(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        return {};
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, "Inhibit");
    call << QString(kWhat) << QString(kWho) << why << QString(kMode);
    // Activating logind on demand could take longer than the bound; a machine
    // without it running simply goes without the lock.
    call.setAutoStartService(false);

    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return {};
    }
    const QVariant arg = reply.arguments().front();
    if (arg.userType() != qMetaTypeId<QDBusUnixFileDescriptor>()) {
        return {};
    }
    // The copies share one descriptor, closed when the last of them goes: from
    // here on that is the inhibitor's.
    return arg.value<QDBusUnixFileDescriptor>();
}

}  // namespace

SleepInhibitor::SleepInhibitor(const QString& why)
    : SleepInhibitor(QDBusConnection::systemBus(), why) {}

SleepInhibitor::SleepInhibitor(const QDBusConnection& bus, const QString& why, int timeoutMs)
    : m_lock(TakeLock(bus, why, timeoutMs)) {}

// Closing the last copy of the descriptor is what releases the lock.
SleepInhibitor::~SleepInhibitor() = default;

}  // namespace qv
