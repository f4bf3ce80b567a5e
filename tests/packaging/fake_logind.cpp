// A stand-in for logind on a private bus: answers Manager.Inhibit the way
// logind does (with the write end of a pipe whose read end it watches, so the
// lock lasts exactly as long as the caller keeps the descriptor open) and
// reports what it saw on a second object for the test to query.
//
//   fake_logind <bus address> <mode>
//
// The mode is a comma-separated list of:
//   grant           every lock, in either mode (the default)
//   refuse          no lock at all
//   silent          no answer to anything
//   vanish          the first Inhibit call ends the stand-in, unanswered
//   <kind>=block|delay|none
//                   what one kind may have: a block or a delay, a delay only,
//                   or neither (a request naming several kinds is granted
//                   only if each of them may have it, as logind does)
//   combined=refuse a request naming more than one kind is refused
//   answer-after-ms=<n>
//                   every answer waits that long
// As logind does, a delay on anything but sleep and shutdown is refused.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QMap>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace {

// What a kind may have.
enum class Allowed { kNone, kDelay, kBlock };

struct Policy {
    bool silent = false;
    bool vanish = false;
    bool refuseCombined = false;
    int answerAfterMs = 0;
    QMap<QString, Allowed> kinds{{"sleep", Allowed::kBlock},
                                 {"idle", Allowed::kBlock},
                                 {"shutdown", Allowed::kBlock},
                                 {"handle-lid-switch", Allowed::kBlock}};
};

std::optional<Policy> ParsePolicy(const QString& text) {
    Policy policy;
    for (const QString& entry : text.split(',', Qt::SkipEmptyParts)) {
        const QString key = entry.section('=', 0, 0);
        const QString value = entry.section('=', 1);
        bool number = true;
        if (entry == "grant") {
            continue;  // as it starts
        }
        if (entry == "refuse") {
            for (Allowed& a : policy.kinds) a = Allowed::kNone;
        } else if (entry == "silent") {
            policy.silent = true;
        } else if (entry == "vanish") {
            policy.vanish = true;
        } else if (entry == "combined=refuse") {
            policy.refuseCombined = true;
        } else if (key == "answer-after-ms") {
            policy.answerAfterMs = value.toInt(&number);
            if (!number) return std::nullopt;
        } else if (policy.kinds.contains(key) && value == "block") {
            policy.kinds[key] = Allowed::kBlock;
        } else if (policy.kinds.contains(key) && value == "delay") {
            policy.kinds[key] = Allowed::kDelay;
        } else if (policy.kinds.contains(key) && value == "none") {
            policy.kinds[key] = Allowed::kNone;
        } else {
            return std::nullopt;
        }
    }
    return policy;
}

class FakeLogind : public QDBusVirtualObject {
public:
    explicit FakeLogind(Policy policy) : m_policy(std::move(policy)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& msg, const QDBusConnection& bus) override {
        if (msg.interface() == "org.freedesktop.login1.Manager" && msg.member() == "Inhibit") {
            return Inhibit(msg, bus);
        }
        if (msg.interface() == "org.quorvel.test.FakeLogind" && msg.member() == "Calls") {
            return bus.send(msg.createReply(QVariant(m_calls)));
        }
        if (msg.interface() == "org.quorvel.test.FakeLogind" && msg.member() == "OpenLocks") {
            return bus.send(msg.createReply(QVariant(static_cast<int>(m_open.size()))));
        }
        if (msg.interface() == "org.quorvel.test.FakeLogind" && msg.member() == "Locks") {
            QStringList open = m_open.values();
            open.sort();
            return bus.send(msg.createReply(QVariant(open)));
        }
        return false;
    }

private:
    bool Inhibit(const QDBusMessage& msg, const QDBusConnection& bus) {
        QStringList args;
        for (const QVariant& a : msg.arguments()) args << a.toString();
        m_calls << args.join('|') + "|" + msg.signature();
        if (m_policy.silent) {
            // Never answered: the caller's own timeout has to end the wait.
            return true;
        }
        if (m_policy.vanish) std::_Exit(0);  // the bus answers for it
        if (m_policy.answerAfterMs <= 0) return Answer(msg, bus);
        QTimer::singleShot(m_policy.answerAfterMs, [this, msg, bus] { Answer(msg, bus); });
        return true;
    }

    bool Answer(const QDBusMessage& msg, const QDBusConnection& bus) {
        const QList<QVariant> args = msg.arguments();
        if (msg.signature() != "ssss") {
            return bus.send(msg.createErrorReply("org.freedesktop.DBus.Error.InvalidArgs", "args"));
        }
        const QStringList what = args[0].toString().split(':');
        const QString mode = args[3].toString();
        if (mode != "block" && mode != "delay") {
            return bus.send(
                msg.createErrorReply("org.freedesktop.DBus.Error.InvalidArgs", "Invalid mode"));
        }
        bool allowed = !(m_policy.refuseCombined && what.size() > 1);
        for (const QString& kind : what) {
            if (!m_policy.kinds.contains(kind)) {
                return bus.send(msg.createErrorReply("org.freedesktop.DBus.Error.InvalidArgs",
                                                     "Invalid what specification"));
            }
            if (mode == "delay" && kind != "sleep" && kind != "shutdown") {
                return bus.send(
                    msg.createErrorReply("org.freedesktop.DBus.Error.InvalidArgs",
                                         "Delay inhibitors only supported for shutdown and sleep"));
            }
            const Allowed a = m_policy.kinds.value(kind);
            if (a == Allowed::kNone || (a == Allowed::kDelay && mode == "block")) allowed = false;
        }
        if (!allowed) {
            return bus.send(msg.createErrorReply("org.freedesktop.DBus.Error.AccessDenied",
                                                 "Permission denied"));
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
        const int fd = fds[0];
        m_open.insert(fd, args[0].toString() + "|" + mode);
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(notifier, &QSocketNotifier::activated, [this, notifier, fd] {
            char c;
            if (::read(fd, &c, 1) > 0) return;  // the caller wrote: not a release
            notifier->setEnabled(false);
            notifier->deleteLater();
            ::close(fd);
            m_open.remove(fd);
        });
        return sent;
    }

    const Policy m_policy;
    QStringList m_calls;
    QMap<int, QString> m_open;  // by the read end we watch: "what|mode"
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<Policy> policy =
        argc == 3 ? ParsePolicy(QString::fromLocal8Bit(argv[2])) : std::nullopt;
    if (!policy) {
        std::fprintf(stderr, "usage: fake_logind <bus address> <mode> (see fake_logind.cpp)\n");
        return 2;
    }

    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), "fake");
    FakeLogind logind(*policy);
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
