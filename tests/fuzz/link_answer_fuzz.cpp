// The link on a port whose every answer is the fuzzer's: answers of any
// shape and command word, late, missing, failed or cut short, against
// requests in any order. What the link takes is an answer the port gave.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "tests/fuzz/fuzz_target.h"

namespace qv::fuzz {
namespace {

// The only path the bus enumerates and the only one its Open hands a port for; any other path gets
// nullptr.
const std::string kNode = "/dev/hidraw0";

// Every write and read draws its outcome from the one shared Input. Once the input runs out, Byte
// returns 0, so every write fails and every read times out.
class FuzzedPort final : public HidPort {
public:
    explicit FuzzedPort(Input& input) : m_input(input) {}

    bool Write(const HidReport& report) override {
        m_lastRequest = report;
        // A byte whose low four bits are zero fails the write: 0x20 fails, 0x21 succeeds.
        return m_input.Byte() % 16 != 0;  // now and then a write fails
    }
    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point,
                    qv::StopToken) override {
        if (m_input.Empty()) return ReadResult::kTimedOut;
        const std::uint8_t shape = m_input.Byte();
        // The low three bits choose the outcome. Values 4 to 7, half of them, take the default
        // branch and echo the last request back.
        switch (shape % 8) {
            case 0:
                return ReadResult::kTimedOut;
            case 1:
                return ReadResult::kFailed;
            case 2:
                return ReadResult::kStopped;
            case 3: {
                // Any 65 bytes.
                const std::string bytes = m_input.Bytes(kReportSize);
                // Bytes can return fewer than kReportSize once the input runs short, so the report
                // is zeroed first and the tail stays 0.
                report.fill(0);
                std::copy(bytes.begin(), bytes.end(), report.begin());
                break;
            }
            default: {
                // The request's own command word, or another request's,
                // with a few bytes of the rest changed.
                report = m_lastRequest;
                // Bit 4 replaces payload byte 1, and the top three bits give how many random
                // positions are overwritten. For shape 0x74: 0x74 % 8 is 4, so the default branch
                // runs; bit 0x10 is set; and 0x74 >> 5 gives 3 further changes.
                if (shape & 0x10) report[Payload(1)] = m_input.Byte();
                for (int n = shape >> 5; n > 0; --n)
                    report[m_input.Byte() % kReportSize] = m_input.Byte();
                break;
            }
        }
        // Only reads that answer are recorded, so the target can compare the link's InReport with
        // exactly what the port gave.
        m_lastAnswer = report;
        return ReadResult::kAnswered;
    }
    // Reports zero, one or two discarded reports, as the next byte decides.
    std::size_t DiscardInput() override { return m_input.Byte() % 3; }

    std::optional<HidReport> m_lastAnswer;

private:
    Input& m_input;
    HidReport m_lastRequest{};
};

class FuzzedBus final : public HidBus {
public:
    explicit FuzzedBus(Input& input) : m_input(input) {}
    std::vector<HidInterfaceInfo> Enumerate() override {
        return {{kNode, kTargetVendorId, kTargetProductId, "1", "1-1", "QV"}};
    }
    using HidBus::Open;
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override {
        if (why != nullptr) *why = OpenFailure::kNone;
        if (path != kNode) return nullptr;
        auto port = std::make_unique<FuzzedPort>(m_input);
        // The returned unique_ptr owns the port; m_port is a plain pointer that the fuzz target
        // reads after FindDevice.
        m_port = port.get();
        return port;
    }
    bool IsSimulated() const override { return true; }

    FuzzedPort* m_port = nullptr;

private:
    Input& m_input;
};

}  // namespace

QV_FUZZ_TARGET(LinkAnswer) {
    Input input(data, size);
    auto bus = std::make_shared<FuzzedBus>(input);
    DeviceLink link(bus, std::chrono::milliseconds(1));
    DeviceLink::Lock lock = link.Acquire();
    QV_FUZZ_CHECK(link.FindDevice() == 1);
    FuzzedPort& port = *bus->m_port;

    const int identified = link.IdentifyDevice();
    // Only on a successful identification must the decoded answer carry the expected type and the
    // version the link reports.
    if (identified == 1) {
        const DeviceInfo info = DecodeReadInfo(link.InReport());
        QV_FUZZ_CHECK(info.type == kDeviceTypeId);
        QV_FUZZ_CHECK(link.DeviceVersion() == info.version);
        QV_FUZZ_CHECK(link.KeptIsIdentified());
    }
    std::uint8_t chunk[kPayloadSize] = {};
    while (!input.Empty()) {
        const std::uint8_t what = input.Byte();
        // Word ranges over 0 to 65535, so addresses step by 512 up to 33,553,920, which fits in 32
        // bits.
        const std::uint32_t address = input.Word() * 512u;
        switch (what % 6) {
            case 0:
                // Adds 0 to 4 to CMD_READ_INFO, giving five consecutive command codes.
                link.SendCommand(static_cast<std::uint8_t>(CMD_READ_INFO + input.Byte() % 5));
                break;
            case 1:
                link.SendErasePage(address, input.Byte());
                break;
            case 2:
                link.SendReadChecksum(address);
                break;
            case 3:
                // The chunk persists across iterations, so each send changes one byte of the one
                // before.
                chunk[input.Byte() % kPayloadSize] = input.Byte();
                link.SendDataChunk(chunk);
                break;
            default: {
                const HidReport before = link.InReport();
                // Cleared so that an answer left over from an earlier read cannot satisfy the
                // check below.
                port.m_lastAnswer.reset();
                const ReadResult result = link.ReadAnswer();
                if (result == ReadResult::kAnswered) {
                    // The last report the port gave, whatever the ones it
                    // gave before it.
                    QV_FUZZ_CHECK(port.m_lastAnswer && link.InReport() == *port.m_lastAnswer);
                } else {
                    // A read that did not answer must leave the link's last answer untouched.
                    QV_FUZZ_CHECK(link.InReport() == before);
                }
                // Decoding a checksum from whatever report is held must hold up; its value is not
                // used.
                DecodeChecksum(link.InReport());
                break;
            }
        }
    }
    return 0;
}

}  // namespace qv::fuzz
