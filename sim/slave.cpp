/*
 * Plays one sensor on a Modbus RTU line: handle() takes a whole request frame and returns the
 * answer with its CRC, or nothing when the sensor stays silent, and puts a short reason in why.
 * Its checks run from the frame inwards, and the early ones make the later indexing valid. Answers
 * and exceptions all leave through finish(), where the set overrides are applied. Requests change
 * the state: a write moves address_, and with the ramp on, a pressure reading moves raw_.
 */
#include "slave.h"

#include <utility>

#include "CrcFrame.h"

namespace sim {

namespace {
constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kWriteSingleRegister = 0x06;
constexpr std::size_t kRequestLength = 8;
constexpr std::uint8_t kExceptionFlag = 0x80;

// --ramp: a slow triangle of 0.01 MPa steps around the set pressure.
constexpr int kRampCounts = 8;
// The offset climbs to 50 * 8 = 400 counts, or 0.5 MPa, above the set value and then falls back to
// it.
constexpr int kRampSteps = 50;

// Registers travel high byte first: 0x03 0x20 is 0x0320, or 800. The caller makes sure that at + 1
// is inside the frame.
std::uint16_t word(std::span<const std::uint8_t> f, std::size_t at) {
    return static_cast<std::uint16_t>(f[at] << 8U | f[at + 1]);
}
}  // namespace

Bytes with_crc(Bytes body) {
    append_crc(body);
    return body;
}

bool is_write_echo(std::span<const std::uint8_t> answer) {
    // The length comes first, so answer[1] is read only when it exists. A refused write is shorter
    // and carries 0x86, so it is no echo.
    return answer.size() == kRequestLength && answer[1] == kWriteSingleRegister;
}

Bytes Slave::finish(Bytes body) const {
    // The overrides go in before the CRC is computed, so the altered answer still arrives as a
    // valid frame.
    if (settings_.answer_as) body[0] = *settings_.answer_as;
    if (settings_.function_as) body[1] = *settings_.function_as;
    return with_crc(std::move(body));
}

Bytes Slave::exception(std::uint8_t function, std::uint8_t code) const {
    return finish({address_, static_cast<std::uint8_t>(function | kExceptionFlag), code});
}

std::uint16_t Slave::read_register(std::uint16_t reg) {
    if (reg == kAddressRegister) return settings_.report_address ? *settings_.report_address : address_;
    if (reg != kPressureRegister) return 0;
    // Taken before the step, so a move shows only at the next reading.
    const std::uint16_t value = raw_;
    if (settings_.ramp) {
        // Up and down by kRampCounts a reading, kRampSteps each way.
        const int phase = ++ramp_step_ % (2 * kRampSteps);
        // Phases 49, 50 and 51 give offsets 49, 50 and 49, and phase 99 gives 1 before the cycle
        // starts again at 0.
        const int offset = phase < kRampSteps ? phase : 2 * kRampSteps - phase;
        const int next = static_cast<int>(settings_.raw) + offset * kRampCounts;
        raw_ = static_cast<std::uint16_t>(next > 0xFFFF ? 0xFFFF : next);
    }
    return value;
}

bool Slave::is_for_us(std::span<const std::uint8_t> request) const {
    if (request[0] == address_) return true;
    if (settings_.other_kind) return false;
    // At the query address only the read of the bus address, alone.
    return request[0] == kQueryAddress && request[1] == kReadHoldingRegisters && request.size() == kRequestLength &&
           word(request, 2) == kAddressRegister && word(request, 4) == 1;
}

Bytes Slave::answer_read(std::uint16_t first, std::uint16_t count, std::string *why) {
    if (count == 0 || count > kRegisterCount) {
        *why = "register count out of range";
        return exception(kReadHoldingRegisters, kIllegalDataValue);
    }
    // The sum is an int, so 0xFFFF + 1 is 65536 and does not wrap to 0.
    if (first >= kRegisterCount || first + count > kRegisterCount) {
        *why = "register outside the map";
        return exception(kReadHoldingRegisters, kIllegalDataAddress);
    }
    if (settings_.refuse_reads) {
        *why = "read refused";
        return exception(kReadHoldingRegisters, kSlaveDeviceFailure);
    }
    Bytes answer{address_, kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
    for (std::uint16_t r = first; r < first + count; ++r) {
        const std::uint16_t v = read_register(r);
        answer.push_back(static_cast<std::uint8_t>(v >> 8U));
        answer.push_back(static_cast<std::uint8_t>(v & 0xFFU));
    }
    *why = "read";
    return finish(std::move(answer));
}

Bytes Slave::answer_write(std::span<const std::uint8_t> request, std::string *why) {
    const std::uint16_t reg = word(request, 2);
    const std::uint16_t value = word(request, 4);
    if (reg != kAddressRegister) {
        *why = "write to a read-only register";
        return exception(kWriteSingleRegister, kIllegalDataAddress);
    }
    // Compared as 16 bits, so 0x0101 is refused and not cut down to address 1.
    if (settings_.refuse_writes || value < kLowestAddress || value > kHighestAddress) {
        *why = "address refused";
        return exception(kWriteSingleRegister, kIllegalDataValue);
    }
    // The copy keeps the request's address byte, so the echo comes from the old address although
    // address_ changes next. Its CRC is left off because finish() appends a new one.
    Bytes echo(request.begin(), request.end() - kCrcLength);
    address_ = static_cast<std::uint8_t>(value);
    if (settings_.echo) echo[5] = *settings_.echo;
    *why = "address now " + std::to_string(address_);
    return finish(std::move(echo));
}

std::optional<Bytes> Slave::handle(std::span<const std::uint8_t> request, std::string *why) {
    // Four bytes are an address, a function and the CRC, the least that lets request[1] be read
    // below.
    if (request.size() < 4 || !crc_matches(request)) {
        *why = "bad CRC or too short: no answer";
        return std::nullopt;
    }
    if (!is_for_us(request)) {
        *why = "for address " + std::to_string(request[0]) + ", not " + std::to_string(address_) + ": no answer";
        return std::nullopt;
    }
    const std::uint8_t function = request[1];
    if (function != kReadHoldingRegisters && function != kWriteSingleRegister) {
        *why = "function not supported";
        return exception(function, kIllegalFunction);
    }
    // Both supported requests are 8 bytes long, which keeps the word reads at 2 and 4 inside the
    // frame.
    if (request.size() != kRequestLength) {
        *why = "wrong length";
        return exception(function, kIllegalDataValue);
    }
    if (settings_.other_kind) {
        *why = "another kind of device: no such register";
        return exception(function, kIllegalDataAddress);
    }
    if (function == kReadHoldingRegisters) return answer_read(word(request, 2), word(request, 4), why);
    return answer_write(request, why);
}

}  // namespace sim
