#include "KLX74B.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "CrcFrame.h"
#include "shown_text.h"

namespace {

// --- Frames -----------------------------------------------------------------

constexpr UBYTE kQueryAddress = kKLX74BQueryAddress;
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

// Register 0x000F read at an address: at 0xFF the address query, at any
// other only the device that is there answers.
constexpr Request address_read(UBYTE address) {
    return make_request(address, kReadHoldingRegisters, kAddressRegister, kOneRegister);
}

constexpr Request kAddressQuery = address_read(kQueryAddress);
static_assert(kAddressQuery == Request{0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7});
static_assert(make_request(1, kReadHoldingRegisters, kPressureRegister, kOneRegister) ==
              Request{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A});
static_assert(make_request(1, kWriteSingleRegister, kAddressRegister, 2) ==
              Request{0x01, 0x06, 0x00, 0x0F, 0x00, 0x02, 0x38, 0x08});

constexpr UDOUBLE kRetryPauseMs = 1000;

// --- Notices ----------------------------------------------------------------

constinit KLX74B_Notice_Sink notice_sink = nullptr;
constinit void *notice_context = nullptr;
// Whether the Silent notice has been given and no answer has come since.
constinit bool silence_told = false;

void tell(const KLX74B_Event &event) {
    if (notice_sink != nullptr)
        notice_sink(notice_context, event);
    else
        KLX74B_print_notice(event);
}
void tell(KLX74B_Notice notice) { tell(KLX74B_Event{notice}); }

// Silent on the first request that brings nothing back, AnswersAgain on
// the first that brings anything after it.
void note_answer(RTU_Status status) {
    const bool arrived = status != RTU_Status::Timeout;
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

// One attempt, told: Ok, a failed attempt, or an end.
KLX74B_Outcome attempt(const Request &request, std::span<UBYTE> answer) {
    // The sensor answers its query address from its own address.
    const RTU_Responder responder = request[0] == kQueryAddress ? RTU_Responder::Any : RTU_Responder::Addressed;
    const KLX74B_Outcome outcome = RTU_Exchange(request, answer, responder);
    if (outcome.status == RTU_Status::Ok || RTU_Is_Failed_Attempt(outcome.status)) note_answer(outcome.status);
    if (RTU_Is_Failed_Attempt(outcome.status))
        tell(KLX74B_Event{KLX74B_Notice::AttemptFailed, outcome.status, outcome.exception_code, request[0]});
    return outcome;
}

// The operation's failure action, between one attempt and the next: Ok, or
// the end that came during its pause.
RTU_Status fail(OnFailure on_failure) {
    switch (on_failure) {
        case OnFailure::Pause: return RTU_Status_Of(WAIT_Pause(kRetryPauseMs));
        case OnFailure::ResendAtOnce: return RTU_Status::Ok;
        case OnFailure::ReportAndPause:
            tell(KLX74B_Notice::WriteFailed);
            return RTU_Status_Of(WAIT_Pause(kRetryPauseMs));
    }
    return RTU_Status::Ok;
}

KLX74B_Outcome ended(RTU_Status status) {
    KLX74B_Outcome outcome;
    outcome.status = status;
    return outcome;
}

// The number of attempts that means no limit.
constexpr unsigned kEveryAttempt = 0;

// Attempts the exchange again and again, with the failure action between,
// until a valid answer, an end or the last of attempts (kEveryAttempt: no
// last), whose failure it returns.
KLX74B_Outcome exchange(const Request &request, std::span<UBYTE> answer, OnFailure on_failure,
                        unsigned attempts = kEveryAttempt) {
    for (unsigned made = 1;; ++made) {
        const KLX74B_Outcome outcome = attempt(request, answer);
        if (!RTU_Is_Failed_Attempt(outcome.status) || made == attempts) return outcome;
        if (const RTU_Status pause = fail(on_failure); pause != RTU_Status::Ok) return ended(pause);
    }
}

// The bus address in an answer to the address query: the register's low
// byte; its high byte is not part of the address.
UBYTE address_in(std::span<const UBYTE, kReadAnswerLength> answer) { return answer[4]; }

}  // namespace

KLX74B_Outcome KLX74B_Ask_Address(UBYTE *address) {
    std::array<UBYTE, kReadAnswerLength> answer{};
    for (;;) {
        const KLX74B_Outcome outcome = exchange(kAddressQuery, answer, OnFailure::Pause);
        if (outcome.status != RTU_Status::Ok) return outcome;
        if (address_in(answer) != kBroadcastAddress) {
            *address = address_in(answer);
            return outcome;
        }
        // A sensor at 0 would make the next write a broadcast.
        tell(KLX74B_Notice::AddressZero);
        if (const RTU_Status pause = RTU_Status_Of(WAIT_Pause(kRetryPauseMs)); pause != RTU_Status::Ok)
            return ended(pause);
    }
}

KLX74B_Outcome KLX74B_Read_Pressure(UBYTE addr, UWORD *raw, unsigned attempts) {
    const Request request = make_request(addr, kReadHoldingRegisters, kPressureRegister, kOneRegister);
    std::array<UBYTE, kReadAnswerLength> answer{};
    const KLX74B_Outcome outcome = exchange(request, answer, OnFailure::ResendAtOnce, attempts);
    if (outcome.status == RTU_Status::Ok) *raw = static_cast<UWORD>(answer[3] << 8U | answer[4]);
    return outcome;
}

// Full scale 2.5 MPa per 2000 counts: 0.00125 MPa a count.
constexpr double kFullScaleMpa = 2.5;
constexpr double kFullScaleCounts = 2000.0;
// The same step in units of the fifth decimal of a MPa.
constexpr unsigned kCountInFifthDecimals = 125;
static_assert(kFullScaleMpa / kFullScaleCounts * 100000.0 == kCountInFifthDecimals);

float KLX74B_pressure_of(UWORD raw) {
    // The product is formed in double and rounded once to single precision.
    return static_cast<float>(static_cast<double>(static_cast<float>(raw)) * kFullScaleMpa / kFullScaleCounts);
}

std::size_t KLX74B_pressure_text(UWORD raw, char *out) {
    constexpr unsigned kDecimals = 5;
    constexpr unsigned kOne = 100000;  // 1 MPa in fifth decimals
    const unsigned fifths = raw * kCountInFifthDecimals;
    unsigned whole = fifths / kOne;
    std::size_t n = 0;
    std::array<char, 2> digits{};
    std::size_t whole_digits = 0;
    do {
        digits[whole_digits++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    while (whole_digits > 0) out[n++] = digits[--whole_digits];
    out[n++] = '.';
    unsigned fraction = fifths % kOne;
    for (unsigned place = kOne / 10, i = 0; i < kDecimals; ++i, place /= 10) {
        out[n++] = static_cast<char>('0' + fraction / place);
        fraction %= place;
    }
    return n;
}

KLX74B_Outcome KLX74B_Find_At(std::span<const UBYTE> addresses, UBYTE *found) {
    std::array<UBYTE, kReadAnswerLength> answer{};
    for (;;) {
        for (const UBYTE address : addresses) {
            // Each address once a round: a silent one must not hold up the next.
            const KLX74B_Outcome outcome = attempt(address_read(address), answer);
            if (outcome.status == RTU_Status::Ok) *found = address;
            if (!RTU_Is_Failed_Attempt(outcome.status)) return outcome;
        }
        if (const RTU_Status pause = RTU_Status_Of(WAIT_Pause(kRetryPauseMs)); pause != RTU_Status::Ok)
            return ended(pause);
    }
}

KLX74B_Outcome KLX74B_Write_Address(UBYTE addr, UBYTE new_addr, UBYTE *echoed, KLX74B_Search search) {
    if (addr == kBroadcastAddress) return ended(RTU_Status::Mismatch);
    const Request request = make_request(addr, kWriteSingleRegister, kAddressRegister, new_addr);
    std::array<UBYTE, kWriteAnswerLength> answer{};
    for (;;) {
        KLX74B_Outcome outcome = attempt(request, answer);
        if (outcome.status == RTU_Status::Ok) {
            *echoed = answer[5];
            return outcome;
        }
        if (!RTU_Is_Failed_Attempt(outcome.status)) return outcome;
        if (const RTU_Status pause = fail(OnFailure::ReportAndPause); pause != RTU_Status::Ok) return ended(pause);
        // The sensor takes the new address the moment it has the write and
        // from then on answers only there and at 0xFF: when just the echo was
        // lost or garbled, the same write to the old address would never be
        // answered. So the sensor is looked for before anything is written
        // again: with the address query, or on a shared bus at the two
        // addresses it can be at. The new one first: a write the sensor
        // refuses comes back as an exception, so a lost or garbled echo most
        // often is a write taken.
        UBYTE where = 0;
        const std::array<UBYTE, 2> either = {new_addr, addr};
        outcome = search == KLX74B_Search::Query ? KLX74B_Ask_Address(&where) : KLX74B_Find_At(either, &where);
        if (outcome.status != RTU_Status::Ok) return outcome;
        if (where != addr) {
            *echoed = where;  // new_addr: only the echo was lost
            return outcome;
        }
    }
}

UBYTE KLX74B_get_addr(void) {
    UBYTE address = 0;
    KLX74B_Ask_Address(&address);
    return address;
}

UWORD KLX74B_get_raw_pressure(UBYTE addr) {
    UWORD raw = 0;
    KLX74B_Read_Pressure(addr, &raw);
    return raw;
}

float KLX74B_get_pressure(UBYTE addr) { return KLX74B_pressure_of(KLX74B_get_raw_pressure(addr)); }

UBYTE KLX74B_set_addr(UBYTE addr, UBYTE new_addr) {
    UBYTE echoed = 0;
    KLX74B_Write_Address(addr, new_addr, &echoed);
    return echoed;
}

void KLX74B_set_notice_sink(KLX74B_Notice_Sink sink, void *context) {
    notice_sink = sink;
    notice_context = context;
}

void KLX74B_print_notice(const KLX74B_Event &event) {
    // Fixed storage: this runs inside an exchange.
    std::array<char, 320> line{};
    const auto shown = shown_text<120>(UART_Device != nullptr ? UART_Device : "the serial port");
    const char *device = shown.c_str();
    const RTU_Settings &line_settings = RTU_Current_Settings();
    const char *format = line_settings.parity == RTU_Parity::None   ? "8N1"
                         : line_settings.parity == RTU_Parity::Even ? "8E1"
                                                                    : "8O1";
    switch (event.notice) {
        case KLX74B_Notice::WriteFailed: std::puts("set addr error\r"); return;
        case KLX74B_Notice::Silent:
            std::snprintf(line.data(), line.size(),
                          "klx74b: no answer from the sensor on %s (still asking): check its power, the A/B wiring "
                          "(A to A, B to B) and that it is set to %u baud %s\n",
                          device, static_cast<unsigned>(line_settings.baud), format);
            break;
        case KLX74B_Notice::AnswersAgain:
            std::snprintf(line.data(), line.size(), "klx74b: the sensor on %s answers again\n", device);
            break;
        case KLX74B_Notice::AttemptFailed:
        case KLX74B_Notice::AddressZero: return;
    }
    std::fputs(line.data(), stderr);
}
