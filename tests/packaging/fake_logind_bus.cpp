#include "tests/packaging/fake_logind_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QThread>
#include <utility>

namespace qv::test {
namespace {

// Runs in the child just before exec: the kernel then sends it SIGKILL when its parent ends, so
// neither child outlives a crashed test.
void DieWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

}  // namespace

FakeLogindBus::FakeLogindBus(QString connectionName)
    : m_connectionName(std::move(connectionName)) {}

FakeLogindBus::~FakeLogindBus() {
    // The held copy of the connection goes before the named connection is disconnected, so nothing
    // still uses it once the daemon is killed.
    m_bus.reset();
    QDBusConnection::disconnectFromBus(m_connectionName);
    for (QProcess* p : {&m_logind, &m_daemon}) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            // Waits up to kStartTimeoutMs for each killed child to be reaped.
            p->waitForFinished(kStartTimeoutMs);
        }
    }
}

void FakeLogindBus::StartBus() {
    m_daemon.setChildProcessModifier(DieWithParent);
    // --nofork keeps the daemon as the child that kill() reaches; --print-address=1 writes its
    // address to standard output.
    m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(m_daemon.waitForStarted(kStartTimeoutMs)) << "dbus-daemon not found";
    QByteArray line;
    const QDeadlineTimer printed(kStartTimeoutMs);
    // The address can arrive in pieces, so output is gathered in 100 ms waits until a newline or
    // the deadline.
    while (!line.contains('\n') && !printed.hasExpired()) {
        m_daemon.waitForReadyRead(100);
        line += m_daemon.readAllStandardOutput();
    }
    // trimmed() drops the newline; if nothing came before the deadline the address stays empty and
    // the next assertion fails.
    m_address = QString::fromLocal8Bit(line.trimmed());
    ASSERT_FALSE(m_address.isEmpty()) << "dbus-daemon printed no address";
    m_bus.emplace(QDBusConnection::connectToBus(m_address, m_connectionName));
    ASSERT_TRUE(m_bus->isConnected());
}

void FakeLogindBus::StartLogind(const char* mode) {
    m_logind.setChildProcessModifier(DieWithParent);
    m_logind.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_logind.start(QV_FAKE_LOGIND, {m_address, mode});
    ASSERT_TRUE(m_logind.waitForStarted(kStartTimeoutMs));
    const QDeadlineTimer registered(kStartTimeoutMs);
    while (!m_bus->interface()->isServiceRegistered("org.freedesktop.login1")) {
        ASSERT_FALSE(registered.hasExpired()) << "the stand-in logind did not appear on the bus";
        ASSERT_EQ(m_logind.state(), QProcess::Running) << "the stand-in logind ended";
        QThread::msleep(20);
    }
}

QDBusMessage FakeLogindBus::Ask(const char* what) {
    return m_bus->call(QDBusMessage::createMethodCall("org.freedesktop.login1", "/test",
                                                      "org.quorvel.test.FakeLogind", what),
                       QDBus::Block, kStartTimeoutMs);
}

QStringList FakeLogindBus::Calls() {
    const QDBusReply<QStringList> reply = Ask("Calls");
    EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    return reply.value();
}

int FakeLogindBus::OpenLocks() {
    const QDBusReply<int> reply = Ask("OpenLocks");
    EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    // -1 on a failed call, which never equals a lock count.
    return reply.isValid() ? reply.value() : -1;
}

QStringList FakeLogindBus::Locks() {
    const QDBusReply<QStringList> reply = Ask("Locks");
    EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    return reply.value();
}

// OpenLocks blocks on the bus without running this thread's events, so the count is polled every
// 10 ms; the last count read comes back, which differs from expected only if the deadline passed.
int FakeLogindBus::OpenLocksOnceSettled(int expected) {
    const QDeadlineTimer deadline(kStartTimeoutMs);
    int n = OpenLocks();
    while (n != expected && !deadline.hasExpired()) {
        QThread::msleep(10);
        n = OpenLocks();
    }
    return n;
}

}  // namespace qv::test
