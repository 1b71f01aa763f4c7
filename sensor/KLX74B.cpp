#include "KLX74B.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "CrcFrame.h"

namespace {

// --- Frames -----------------------------------------------------------------

constexpr UBYTE kQueryAddress = 0xFF;  // answered by the sensor at any bus address
constexpr UBYTE kReadHoldingRegisters = 0x03;
constexpr UBYTE kWriteSingleRegister = 0x06;
constexpr UBYTE kAddressRegister = 0x0F;
constexpr UBYTE kPressureRegister = 0x00;
constexpr UBYTE kOneRegister = 1;

constexpr std::size_t kRequestLength = 8;      // address, function, register, count/value, CRC
constexpr std::size_t kReadAnswerLength = 7;   // address, function, byte count, value, CRC
constexpr std::size_t kWriteAnswerLength = 8;  // the request echoed

using Request = std::array<UBYTE, kRequestLength>;

// Register and count/value high bytes are 0 in every request this sensor gets.
constexpr Request make_request(UBYTE address, UBYTE function, UBYTE reg, UBYTE value) {
    return with_crc(std::array<UBYTE, kRequestLength - kCrcLength>{address, function, 0x00, reg, 0x00, value});
}

constexpr Request kAddressQuery = make_request(kQueryAddress, kReadHoldingRegisters, kAddressRegister, kOneRegister);
static_assert(kAddressQuery == Request{0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7});
static_assert(make_request(1, kReadHoldingRegisters, kPressureRegister, kOneRegister) ==
              Request{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A});
static_assert(make_request(1, kWriteSingleRegister, kAddressRegister, 2) ==
              Request{0x01, 0x06, 0x00, 0x0F, 0x00, 0x02, 0x38, 0x08});

// --- Timing -----------------------------------------------------------------

// The write returns once the request is queued, not once it has left: the line
// must stay in sending mode until the last bit is out. At the line's 9600 baud
// 8N1 (start, eight data and stop bit: 10 bits a character) the 8-byte request
// needs 8.33 ms; one character more of guard covers the UART's shift register
// and the transceiver's switching, and rounding up to the next millisecond
// gives 10 ms.
constexpr UDOUBLE kBitsPerCharacter = 10;
constexpr UDOUBLE kGuardCharacters = 1;
constexpr UDOUBLE kTurnaroundMs =
    ((kRequestLength + kGuardCharacters) * kBitsPerCharacter * 1000U + kLineBaud - 1U) / kLineBaud;
static_assert(kTurnaroundMs == 10);

constexpr UDOUBLE kRetryPauseMs = 1000;

// --- Exchange ---------------------------------------------------------------

// --- Notices ----------------------------------------------------------------

constinit KLX74B_Notice_Sink notice_sink = nullptr;
// Whether the Silent notice has been given and no byte has come back since.
constinit bool silence_told = false;

void tell(KLX74B_Notice notice) { (notice_sink != nullptr ? notice_sink : KLX74B_print_notice)(notice); }

// Told on the first byte of an answer and on the first byte's time-out:
// after the serial layer's 10 s read time-out, not after all of the answer's
// reads, which would be 70 or 80 s.
void note_first_byte(bool arrived) {
    if (arrived == !silence_told) return;
    silence_told = !arrived;
    tell(arrived ? KLX74B_Notice::AnswersAgain : KLX74B_Notice::Silent);
}

// --- Exchange ---------------------------------------------------------------

enum class OnFailure {
    Pause,           // wait, then ask again
    ResendAtOnce,    // ask again with no pause
    ReportAndPause,  // tell the write's failure, wait, then ask again
};

// One attempt: sends the request and reads exactly answer.size() bytes;
// true when their CRC matches. The answer's address, function and length are
// not looked at: the CRC is the only test.
bool attempt(const Request &request, std::span<UBYTE> answer) {
    const auto direction_line = static_cast<UWORD>(TXDEN_1);
    // A late answer, stray bytes or noise left in the input would be read as
    // the start of this answer and keep every later one misaligned.
    UART_Flush();
    DEV_Digital_Write(direction_line, 0);
    UART_Write_nByte(request.data(), static_cast<UDOUBLE>(request.size()));
    DEV_Delay_ms(kTurnaroundMs);
    DEV_Digital_Write(direction_line, 1);

    // A missing byte reads as -1 after the serial time-out and is stored as
    // 0xFF; the CRC then fails.
    bool first = true;
    std::ranges::generate(answer, [&first] {
        const int byte = UART_Read_Byte();
        if (first || byte >= 0) note_first_byte(byte >= 0);
        first = false;
        return static_cast<UBYTE>(byte);
    });
    return crc_matches(answer);
}

// The operation's failure action, between one attempt and the next.
void fail(OnFailure on_failure) {
    switch (on_failure) {
        case OnFailure::Pause: DEV_Delay_ms(kRetryPauseMs); break;
        case OnFailure::ResendAtOnce: break;
        case OnFailure::ReportAndPause:
            tell(KLX74B_Notice::WriteFailed);
            DEV_Delay_ms(kRetryPauseMs);
            break;
    }
}

// Attempts the exchange again and again, with the failure action between,
// until an answer's CRC matches.
void exchange(const Request &request, std::span<UBYTE> answer, OnFailure on_failure) {
    while (!attempt(request, answer)) fail(on_failure);
}

// The bus address in an answer to the address query: the register's low
// byte; its high byte is not part of the address.
UBYTE address_in(std::span<const UBYTE, kReadAnswerLength> answer) { return answer[4]; }

}  // namespace

UBYTE KLX74B_get_addr(void) {
    std::array<UBYTE, kReadAnswerLength> answer{};
    exchange(kAddressQuery, answer, OnFailure::Pause);
    return address_in(answer);
}

UWORD KLX74B_get_raw_pressure(UBYTE addr) {
    const Request request = make_request(addr, kReadHoldingRegisters, kPressureRegister, kOneRegister);
    std::array<UBYTE, kReadAnswerLength> answer{};
    exchange(request, answer, OnFailure::ResendAtOnce);
    return static_cast<UWORD>(answer[3] << 8U | answer[4]);
}

float KLX74B_pressure_of(UWORD raw) {
    // Full scale 2.5 MPa per 2000 counts: 0.00125 MPa a count. The product is
    // formed in double and rounded once to single precision.
    return static_cast<float>(static_cast<double>(static_cast<float>(raw)) * 2.5 / 2000.0);
}

float KLX74B_get_pressure(UBYTE addr) { return KLX74B_pressure_of(KLX74B_get_raw_pressure(addr)); }

UBYTE KLX74B_set_addr(UBYTE addr, UBYTE new_addr) {
    const Request request = make_request(addr, kWriteSingleRegister, kAddressRegister, new_addr);
    std::array<UBYTE, kWriteAnswerLength> answer{};
    for (;;) {
        if (attempt(request, answer)) return answer[5];  // the value's low byte as echoed, not as sent
        fail(OnFailure::ReportAndPause);
        // The sensor takes the new address the moment it has the write and
        // from then on answers only there and at 0xFF: when just the echo was
        // lost or garbled, the same write to the old address would never be
        // answered, and each such write costs eight read time-outs. So the
        // address query, repeated as KLX74B_get_addr repeats it, tells where
        // the sensor is before anything is written again.
        const UBYTE where = KLX74B_get_addr();
        if (where != addr) return where;  // new_addr: only the echo was lost
    }
}

void KLX74B_set_notice_sink(KLX74B_Notice_Sink sink) { notice_sink = sink; }

void KLX74B_print_notice(KLX74B_Notice notice) {
    // Fixed storage: this runs inside an exchange.
    char line[256];
    const char *device = UART_Device != nullptr ? UART_Device : "the serial port";
    switch (notice) {
        case KLX74B_Notice::WriteFailed: std::puts("set addr error\r"); return;
        case KLX74B_Notice::Silent:
            std::snprintf(line, sizeof line,
                          "klx74b: no answer from the sensor on %s (still asking): check its power, the A/B wiring "
                          "(A to A, B to B) and that it is set to %u baud 8N1\n",
                          device, static_cast<unsigned>(kLineBaud));
            break;
        case KLX74B_Notice::AnswersAgain:
            std::snprintf(line, sizeof line, "klx74b: the sensor on %s answers again\n", device);
            break;
    }
    std::fputs(line, stderr);
}
