// The sensor exchange fed with arbitrary answers through the fake board.
//
// Input: one byte of flags, then chunks of a length byte and that many answer
// bytes, one chunk an attempt; a short chunk leaves the rest of the attempt to
// the time-outs. Flags: bits 0-1 the operation, bit 2 repairs the CRC of each
// chunk that is long enough, so that mutated frames get past the CRC and meet
// the other checks. When the chunks run out, valid answers end the operation.
//
// Oracle, written from the protocol rather than from the code: no sanitizer
// report; each attempt sends its request in one write, with the direction
// line low, and takes as its answer no more than the regular answer's length, of which a function byte with the
// exception bit leaves the first five as the frame; an attempt's answer ends the operation exactly when it is valid
// (CRC, the address asked unless asked at 0xFF, the function sent, the byte count of one register, a write's echo equal
// to the write) and, for the address query, gives an address other than 0; after a failed write the address query goes
// out until it is validly answered, and the write again only when that answer gives the old address 1; the value
// returned is the one the last attempt's answer gives.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "CrcFrame.h"
#include "DEV_Config.h"
#include "KLX74B.h"
#include "fake_board.h"
#include "fake_line.h"
#include "sensor_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::framed;

[[noreturn]] void oracle_failed(const char *what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

// Whether got is a valid answer to sent, by the serial line protocol.
bool valid_answer(const Bytes &sent, const Bytes &got) {
    if (!crc_matches(got)) return false;
    if (sent[0] != 0xFF && got[0] != sent[0]) return false;
    if (got[1] != sent[1]) return false;
    if (sent[1] == 0x06) return got == sent;
    return got.size() == 7 && got[2] == 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    fake::reset();
    TXDEN_1 = 27;
    fake::adopt_port();
    const unsigned operation = data[0] & 3U;
    const bool repair = (data[0] & 4U) != 0;
    const bool writes = operation == 2;
    // The answer length of the k-th attempt: a write's echo is 8 bytes, a
    // read's answer 7.
    const auto answer_length = [writes](std::size_t k) -> std::size_t { return writes && k % 2 == 0 ? 8 : 7; };

    std::size_t chunks = 0;
    for (std::size_t at = 1; at < size; ++chunks) {
        const std::size_t length = data[at++] % 12U;
        Bytes chunk(data + at, data + std::min(size, at + length));
        at += length;
        const std::size_t n = answer_length(chunks);
        if (repair && chunk.size() >= n) write_crc(std::span(chunk).first(n));
        fake::queue_answer(chunk);
    }
    // An answer to a read that gives 2: it ends a read, and the address query
    // after a failed write (the new address 2 taken). A write that gets it
    // fails (another function), and the query after it gets the second one.
    const Bytes two = framed({1, 0x03, 0x02, 0x00, 2});
    fake::queue_answer(two);
    fake::queue_answer(two);

    int value = 0;
    std::FILE *quiet = std::freopen("/dev/null", "w", stdout);  // "set addr error" lines
    (void)quiet;
    switch (operation) {
        case 0:
        case 3: value = KLX74B_get_addr(); break;
        case 1: value = KLX74B_get_raw_pressure(1); break;
        default: value = KLX74B_set_addr(1, 2); break;
    }

    // The request and the answer of each attempt: an attempt starts where
    // the direction line goes low to send, and its answer is the first read
    // once the line is high again. What is read after it, before the next
    // request, the line drops as the bus's traffic in the silence it waits
    // for: the rest of an over-long answer.
    struct Attempt {
        Bytes sent, got;
        int writes = 0;
    };
    std::vector<Attempt> attempts;
    bool receiving = false;
    bool answer_read = false;
    int answer_bytes = 0;
    for (const fake::Event &e : fake::log()) {
        if (e.call == fake::Call::Write && e.a == TXDEN_1) {
            if (e.b == 0) attempts.emplace_back();
            receiving = e.b != 0;
            answer_read = false;
        }
        if (e.call == fake::Call::Send || e.call == fake::Call::SendByte) {
            if (attempts.empty() || receiving) oracle_failed("a request sent while the direction line receives");
            if (e.call == fake::Call::Send) ++attempts.back().writes;
            if (e.call == fake::Call::SendByte) attempts.back().sent.push_back(static_cast<std::uint8_t>(e.b));
        }
        if (e.call == fake::Call::Receive) {
            answer_bytes = receiving && !answer_read && !attempts.empty() ? e.b : 0;
            if (answer_bytes > 0) answer_read = true;
        }
        if (e.call == fake::Call::ReceiveByte && answer_bytes > 0) {
            --answer_bytes;
            attempts.back().got.push_back(static_cast<std::uint8_t>(e.b));
        }
    }
    const Bytes write = framed({1, 0x06, 0x00, 0x0F, 0x00, 2});
    const Bytes query = framed({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01});
    // Whether the attempt's answer ends the operation, and with which value;
    // for the address write also what it sends next.
    bool write_next = true;
    const auto ends = [&](const Attempt &a, int *result) {
        const bool valid = valid_answer(a.sent, a.got) && (a.sent != query || a.got[4] != 0);
        if (a.sent == query && writes) {
            // Asked again until answered; the old address gets the write again.
            write_next = valid && a.got[4] == 1;
            *result = valid ? a.got[4] : 0;
            return valid && !write_next;
        }
        write_next = false;
        if (!valid) return false;
        *result = operation == 1 ? (a.got[3] << 8 | a.got[4]) : writes ? a.got[5] : a.got[4];
        return true;
    };
    for (std::size_t k = 0; k < attempts.size(); ++k) {
        Attempt &a = attempts[k];
        if (a.writes != 1 || a.sent.size() != 8) oracle_failed("a request not sent whole in one write");
        if (a.got.size() > (a.sent == write ? 8U : 7U)) oracle_failed("an attempt read beyond its answer");
        if (a.got.size() >= 2 && (a.got[1] & 0x80U) != 0 && a.got.size() > 5) a.got.resize(5);
        if (writes && a.sent != (write_next ? write : query))
            oracle_failed("not the write, or the query until answered, as the last answer asks");
        int result = 0;
        if (k + 1 < attempts.size() && ends(a, &result))
            oracle_failed("an answer that ends the operation was not taken");
        if (k + 1 == attempts.size() && (!ends(a, &result) || result != value))
            oracle_failed("the value is not the one the last answer gives");
    }
    return 0;
}
