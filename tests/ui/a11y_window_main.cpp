// The program's window on a simulated unit, for an accessibility client in
// another process. The unit starts unplugged. Commands on standard input,
// one a line: "plug", "unplug", "type 002D" and "version 0116" (hex) steer
// the unit; the end of standard input closes the window.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/update_firmware_app.h"
#include "app/window_environment.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "ui/update_firmware_dlg.h"
#include "update/firmware_release.h"

namespace {

// Type and version the simulated unit starts with; the "type" and "version" commands replace them
// while the window runs.
constexpr std::uint16_t kUnitTypeId = 0x002C;
constexpr std::uint16_t kUnitVersion = 0x0110;

// Every bus the app asks for holds the same unit that m_unit points to, so the commands change
// what the window sees.
class CommandedApp final : public CUpdateFirmwareApp {
public:
    // The lambda builds the bus once, when it is created, so each call of the factory returns that
    // same bus rather than a new one.
    explicit CommandedApp(std::shared_ptr<qv::sim::SimulatedUnit> unit)
        : CUpdateFirmwareApp([bus = qv::sim::SimBus::WithUnit(unit)] { return bus; }),
          m_unit(std::move(unit)) {}

protected:
    // The dialog is the connection's context object, so Qt drops the connection when the dialog is
    // destroyed and ReadCommands never runs on a dead dialog.
    void PrepareDialog(CUpdateFirmwareDlg& dialog) override {
        m_commands = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(m_commands.get(), &QSocketNotifier::activated, &dialog,
                         [this, &dialog] { ReadCommands(dialog); });
    }

private:
    // One read may return part of a line or several lines; the bytes are gathered in m_pending and
    // run one complete line at a time.
    void ReadCommands(CUpdateFirmwareDlg& dialog) {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input or a read error disables the notifier, so it stops firing on a descriptor
        // that stays readable, and rejects the dialog to close the window.
        if (n <= 0) {
            m_commands->setEnabled(false);
            dialog.reject();
            return;
        }
        m_pending.append(buffer, static_cast<std::size_t>(n));
        // For example, "plug\nty" runs "plug" and keeps "ty" until the next read brings the rest
        // of the line.
        for (std::size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
            Run(m_pending.substr(0, end));
            m_pending.erase(0, end + 1);
        }
    }

    void Run(const std::string& command) {
        // "type 002D" splits into "type" and "002D". With no space, find returns npos, the whole
        // line is the word and arg stays empty.
        const std::string word = command.substr(0, command.find(' '));
        const std::string arg = command.size() > word.size() ? command.substr(word.size() + 1) : "";
        // Hex parse truncated to 16 bits: "002D" gives 0x002D. An empty or non-hex argument gives
        // 0, which plug and unplug ignore. A word matching no command does nothing.
        const auto number = static_cast<std::uint16_t>(std::strtoul(arg.c_str(), nullptr, 16));
        if (word == "plug") m_unit->Plug();
        if (word == "unplug") m_unit->Unplug();
        if (word == "type") m_unit->SetType(number);
        if (word == "version") m_unit->SetVersion(number);
    }

    std::shared_ptr<qv::sim::SimulatedUnit> m_unit;
    std::unique_ptr<QSocketNotifier> m_commands;
    // Bytes after the last newline seen so far.
    std::string m_pending;
};

}  // namespace

int main(int argc, char** argv) {
    qv::PrepareWindowEnvironment();
    QApplication app(argc, argv);
    auto unit = std::make_shared<qv::sim::SimulatedUnit>(kUnitTypeId, kUnitVersion);
    // An update then leaves the unit reporting the release's file version.
    unit->SetVersionAfterUpdate(qv::kFileVersion);
    // Unplugged before the app starts, so the window first shows no unit.
    unit->Unplug();
    CommandedApp commanded(unit);
    return commanded.InitInstance();
}
