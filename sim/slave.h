// The simulated KLX74B as a Modbus RTU slave: what it answers to a request.
//
// Register map 0x0000 to 0x000F: 0x0000 the raw pressure count (0.00125 MPa
// a count), 0x000F the bus address in its low byte, the others read as 0.
// Function 0x03 reads any run inside the map at the sensor's own address; a
// read of 0x000F alone is also answered at 0xFF. Function 0x06 of 0x000F at
// its own address takes a new address from 1 to 253 and echoes the request.
// Anything else addressed to it gets the matching Modbus exception; frames
// with a bad CRC or for another address get no answer.
//
// As the real sensor, it takes a new address the moment it has the write:
// from then on it answers only at that address and at 0xFF, and a repeat of
// the write to the old address goes unanswered.
#ifndef KLX74B_SIM_SLAVE_H
#define KLX74B_SIM_SLAVE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kQueryAddress = 0xFF;
inline constexpr std::uint16_t kPressureRegister = 0x0000;
inline constexpr std::uint16_t kAddressRegister = 0x000F;
inline constexpr std::uint16_t kRegisterCount = 16;
inline constexpr std::uint8_t kLowestAddress = 1;
inline constexpr std::uint8_t kHighestAddress = 253;

inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;
inline constexpr std::uint8_t kSlaveDeviceFailure = 0x04;

struct SlaveSettings {
    std::uint8_t address = 1;
    std::uint16_t raw = 800;  // 1.0 MPa
    bool ramp = false;
    bool refuse_writes = false;
    std::optional<std::uint8_t> echo{};            // echo writes with this value
    std::optional<std::uint8_t> answer_as{};       // answers carry this address
    std::optional<std::uint8_t> function_as{};     // answers carry this function code
    bool refuse_reads = false;                     // reads get exception 0x04
    std::optional<std::uint8_t> report_address{};  // the address register reads this, whatever the address
    // A device of another kind on the bus: it ignores the sensor's query
    // address and has none of its registers, so every read or write gets
    // exception 0x02.
    bool other_kind = false;
};

// The frame of body: body closed with its CRC (append_crc of CrcFrame.h),
// for callers that build a frame as a value.
Bytes with_crc(Bytes body);

// Whether the answer is the echo of an address write, which the sensor has
// taken by the time it sends it (not a read's answer, not an exception).
bool is_write_echo(std::span<const std::uint8_t> answer);

class Slave {
public:
    explicit Slave(const SlaveSettings &settings)
        : settings_(settings), address_(settings.address), raw_(settings.raw) {}

    // The answer to one request frame, or nothing (bad CRC, not for us).
    // `why` tells, for the log, why there was no answer or what was done.
    std::optional<Bytes> handle(std::span<const std::uint8_t> request, std::string *why);

    std::uint8_t address() const { return address_; }
    std::uint16_t raw() const { return raw_; }

private:
    // Whether a request with a good CRC is ours to answer.
    bool is_for_us(std::span<const std::uint8_t> request) const;
    // The answers to a well-formed read of count registers from first, and
    // to a well-formed write: the data or the echo, or the exception.
    Bytes answer_read(std::uint16_t first, std::uint16_t count, std::string *why);
    Bytes answer_write(std::span<const std::uint8_t> request, std::string *why);
    std::uint16_t read_register(std::uint16_t reg);
    Bytes exception(std::uint8_t function, std::uint8_t code) const;
    Bytes finish(Bytes body) const;

    SlaveSettings settings_;
    std::uint8_t address_;
    std::uint16_t raw_;
    int ramp_step_ = 0;
};

}  // namespace sim

#endif
