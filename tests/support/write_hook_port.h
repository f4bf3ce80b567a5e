// A port that passes everything on to another, and lets a test act on each
// report before it is written: hold it back, or never let it go, as a system
// that does not complete a write would.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "device/hid_seam.h"
#include "device/stop.h"

namespace qv::test {

class WriteHookPort final : public HidPort {
public:
    using Hook = std::function<void(const HidReport&)>;
    WriteHookPort(std::unique_ptr<HidPort> port, Hook beforeWrite)
        : m_port(std::move(port)), m_beforeWrite(std::move(beforeWrite)) {}

    bool Write(const HidReport& report) override {
        m_beforeWrite(report);
        return m_port->Write(report);
    }
    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                    qv::StopToken stop) override {
        return m_port->Read(report, deadline, std::move(stop));
    }
    std::size_t DiscardInput() override { return m_port->DiscardInput(); }
    std::size_t ShortAnswerLength() const override { return m_port->ShortAnswerLength(); }

private:
    std::unique_ptr<HidPort> m_port;
    Hook m_beforeWrite;
};

}  // namespace qv::test
