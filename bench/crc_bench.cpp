// CRC16 per byte, table-driven, beside a plain bitwise CRC-16/MODBUS.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "Crc.h"

namespace {

// Bits leave at the low end, so each byte is XORed into the low half and 0xA001 is 0x8005
// bit-reversed; zero length returns 0xFFFF.
std::uint16_t bitwise_crc(const std::uint8_t *data, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 1U) ? static_cast<std::uint16_t>((crc >> 1U) ^ 0xA001U) : static_cast<std::uint16_t>(crc >> 1U);
    }
    return crc;
}

// The fixed seed gives both benchmarks identical bytes for a given length.
std::vector<std::uint8_t> input(std::size_t length) {
    std::vector<std::uint8_t> data(length);
    std::uint32_t x = 1;
    // Takes bits 16 to 23, since the low bits of a power-of-two generator repeat quickly; the
    // first state, 0x41C67EA6, gives 0xC6.
    for (auto &b : data) b = static_cast<std::uint8_t>((x = x * 1103515245U + 12345U) >> 16U);
    return data;
}

void BM_Crc16Table(benchmark::State &state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    // The length is narrowed to 16 bits: an Arg above 65535 would wrap here while the byte count
    // below still used it whole.
    for (auto _ : state) benchmark::DoNotOptimize(CRC16(data.data(), static_cast<std::uint16_t>(data.size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc16Bitwise(benchmark::State &state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    // Without DoNotOptimize the unused result could let the compiler drop the loop's work.
    for (auto _ : state) benchmark::DoNotOptimize(bitwise_crc(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 5 and 6 bytes: what an answer's check covers; 4096: a long run.
BENCHMARK(BM_Crc16Table)->Arg(5)->Arg(6)->Arg(4096);
BENCHMARK(BM_Crc16Bitwise)->Arg(5)->Arg(6)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
