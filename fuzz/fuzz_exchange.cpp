// The sensor exchange fed with arbitrary answers through the fake board.
//
// Input: one byte of flags, then chunks of a length byte and that many answer
// bytes, one chunk an attempt; a short chunk leaves the rest of the attempt to
// read time-outs. Flags: bits 0-1 the operation, bit 2 repairs the CRC of each
// chunk that is long enough, so that mutated frames get past the check. When
// the chunks run out, a valid answer ends the operation.
//
// Oracle: no sanitizer report; each attempt reads exactly its fixed count;
// the value returned is decoded, at its fixed position, from the bytes of the
// last attempt, and those bytes pass the CRC.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "CrcFrame.h"
#include "DEV_Config.h"
#include "KLX74B.h"
#include "fake_board.h"
#include "sensor_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::framed;

[[noreturn]] void oracle_failed(const char *what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    fake::reset();
    TXDEN_1 = 27;
    const unsigned operation = data[0] & 3U;
    const bool repair = (data[0] & 4U) != 0;
    const std::size_t n = operation == 2 ? 8 : 7;

    for (std::size_t at = 1; at < size;) {
        const std::size_t length = data[at++] % 12U;
        Bytes chunk(data + at, data + std::min(size, at + length));
        at += length;
        if (repair && chunk.size() >= n) write_crc(std::span(chunk).first(n));
        fake::queue_answer(chunk);
    }
    fake::queue_answer(operation == 2 ? framed({1, 0x06, 0x00, 0x0F, 0x00, 2}) : framed({1, 0x03, 0x02, 0x00, 0x01}));

    int value = 0;
    std::FILE *quiet = std::freopen("/dev/null", "w", stdout);  // "set addr error" lines
    (void)quiet;
    switch (operation) {
        case 0:
        case 3: value = KLX74B_get_addr(); break;
        case 1: value = static_cast<int>(KLX74B_get_pressure(1) * 800.0F + 0.5F); break;
        default: value = KLX74B_set_addr(1, 2); break;
    }

    // The reads of each attempt, an attempt starting at its flush.
    std::vector<Bytes> attempts;
    for (const fake::Event &e : fake::log()) {
        if (e.call == fake::Call::Flush) attempts.emplace_back();
        if (e.call == fake::Call::Get) {
            if (attempts.empty()) oracle_failed("read before any send");
            attempts.back().push_back(static_cast<std::uint8_t>(e.b));
        }
    }
    for (const Bytes &a : attempts)
        if (a.size() != n) oracle_failed("an attempt read other than its fixed count");
    const Bytes &last = attempts.back();
    if (!crc_matches(last)) oracle_failed("returned without a valid CRC");
    const int decoded = operation == 1 ? (last[3] << 8 | last[4]) : operation == 2 ? last[5] : last[4];
    if (value != decoded) oracle_failed("value not decoded from its fixed position");
    for (std::size_t i = 0; i + 1 < attempts.size(); ++i)
        if (crc_matches(attempts[i])) oracle_failed("a valid answer was not taken");
    return 0;
}
