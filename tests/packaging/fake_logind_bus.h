// A dbus-daemon of the test's own, optionally with the stand-in logind
// (fake_logind) on it, and a connection of the test's own to ask the
// stand-in what it saw. Both processes end with the test, even if it
// crashes.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

namespace qv::test {

class FakeLogindBus {
public:
    static constexpr int kStartTimeoutMs = 10000;

    explicit FakeLogindBus(QString connectionName);
    ~FakeLogindBus();
    FakeLogindBus(const FakeLogindBus&) = delete;
    FakeLogindBus& operator=(const FakeLogindBus&) = delete;

    // Both report failures through gtest assertions; call them inside
    // ASSERT_NO_FATAL_FAILURE.
    void StartBus();
    // mode: as fake_logind takes it ("grant", "refuse", "silent",
    // "idle=block,sleep=delay", ...).
    void StartLogind(const char* mode);

    const QString& Address() const { return m_address; }
    QDBusConnection& Bus() { return *m_bus; }

    // Every Inhibit call so far, as "what|who|why|mode|signature".
    QStringList Calls();
    int OpenLocks();
    // The locks still open, as "what|mode", sorted.
    QStringList Locks();
    // A release reaches the stand-in as an end of file through its own event
    // loop, so it is waited for. The calling thread runs no events meanwhile:
    // a release left to a later event of the caller would not come.
    int OpenLocksOnceSettled(int expected);

private:
    QDBusMessage Ask(const char* what);

    const QString m_connectionName;
    QProcess m_daemon;
    QProcess m_logind;
    QString m_address;
    std::optional<QDBusConnection> m_bus;
};

}  // namespace qv::test
