// A stand-in for logind on a private bus: answers Manager.Inhibit the way
// logind does (with the write end of a pipe whose read end it watches, so the
// lock lasts exactly as long as the caller keeps the descriptor open) and
// reports what it saw on a second object for the test to query.
//
//   fake_logind <bus address> grant|refuse|silent
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

enum class Mode { kGrant, kRefuse, kSilent };

class FakeLogind : public QDBusVirtualObject {
public:
    explicit FakeLogind(Mode mode) : m_mode(mode) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& msg, const QDBusConnection& bus) override {
        if (msg.interface() == "org.freedesktop.login1.Manager" && msg.member() == "Inhibit") {
            return Inhibit(msg, bus);
        }
        if (msg.interface() == "org.quorvel.test.FakeLogind" && msg.member() == "Calls") {
            return bus.send(msg.createReply(QVariant(m_calls)));
        }
        if (msg.interface() == "org.quorvel.test.FakeLogind" && msg.member() == "OpenLocks") {
            return bus.send(msg.createReply(QVariant(m_openLocks)));
        }
        return false;
    }

private:
    bool Inhibit(const QDBusMessage& msg, const QDBusConnection& bus) {
        QStringList args;
        for (const QVariant& a : msg.arguments()) args << a.toString();
        m_calls << args.join('|') + "|" + msg.signature();
        switch (m_mode) {
            case Mode::kSilent:
                // Never answered: the caller's own timeout has to end the wait.
                return true;
            case Mode::kRefuse:
                return bus.send(msg.createErrorReply("org.freedesktop.DBus.Error.AccessDenied",
                                                     "Permission denied"));
            case Mode::kGrant:
                break;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return bus.send(msg.createErrorReply("org.freedesktop.DBus.Error.Failed", "pipe"));
        }
        // QDBusUnixFileDescriptor dups; our write end goes right away so only
        // the caller's copy keeps the pipe open.
        const bool sent =
            bus.send(msg.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]))));
        ::close(fds[1]);
        ++m_openLocks;
        auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read);
        QObject::connect(notifier, &QSocketNotifier::activated, [this, notifier, fd = fds[0]] {
            char c;
            if (::read(fd, &c, 1) > 0) return;  // the caller wrote: not a release
            notifier->setEnabled(false);
            notifier->deleteLater();
            ::close(fd);
            --m_openLocks;
        });
        return sent;
    }

    Mode m_mode;
    QStringList m_calls;
    int m_openLocks = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_logind <bus address> grant|refuse|silent\n");
        return 2;
    }
    Mode mode = Mode::kGrant;
    if (std::strcmp(argv[2], "refuse") == 0) mode = Mode::kRefuse;
    if (std::strcmp(argv[2], "silent") == 0) mode = Mode::kSilent;

    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), "fake");
    FakeLogind logind(mode);
    // The test object goes first: once the well-known name appears, everything
    // the test may ask is already there.
    if (!bus.registerVirtualObject("/org/freedesktop/login1", &logind) ||
        !bus.registerVirtualObject("/test", &logind) ||
        !bus.registerService("org.freedesktop.login1")) {
        std::fprintf(stderr, "fake_logind: cannot register on %s\n", argv[1]);
        return 1;
    }
    return app.exec();
}
