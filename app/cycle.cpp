#include "cycle.h"

#include <array>
#include <cstdio>

#include <unistd.h>

#include "console_lines.h"
#include "klx74b_app.h"
#include "results.h"

namespace {

constexpr UBYTE kHighestIncrementedAddress = 252;
constexpr UBYTE kAddressAfterWrap = 1;

}  // namespace

UBYTE APP_Next_Address(UBYTE current) {
    return current > kHighestIncrementedAddress ? kAddressAfterWrap : static_cast<UBYTE>(current + 1U);
}

namespace app {

namespace {

void count_failure(Run &run, const KLX74B_Event &event) {
    const bool tell = tally_failure(run.tally, event.status, event.exception_code);
    refresh_after_failure(run.out, run.publishing, run.tally.total);
    if (tell) tell_failing_answers(run.out, run.device_path(), run.tally.recent);
}

// The address to work at: the known one, or the sensor's answer to the
// query; printed as the cycle's "addr=" line either way.
End find_address(Run &run, UBYTE known, UBYTE *address) {
    *address = known;
    if (known == 0) {
        asking(run);
        if (const End e = went(run, KLX74B_Ask_Address(address)); e != End::Done) return e;
    }
    ConsoleLines line{};
    std::size_t length = 0;
    append_address_line(line, &length, *address);
    return printed(run, print_text(run.out, kConsoleFd, line.data(), length));
}

// How the address is looked for again after a failed write: on a bus shared
// through --address, never with the query at 0xFF.
KLX74B_Search search_of(const APP_Options &options) {
    return options.address != 0 ? KLX74B_Search::OldAndNew : KLX74B_Search::Query;
}

End write_address(Run &run, const APP_Options &options, UBYTE address, UBYTE new_address, UBYTE *echoed) {
    run.writing_from = address;
    run.writing_to = new_address;
    asking(run);
    return went(run, KLX74B_Write_Address(address, new_address, echoed, search_of(options)));
}

// The cycle's address, printed, and the pressure read there. With
// --read-only or --once an address the query gave is read at most
// kFailedReadsBeforeQuery times in a row: then the sensor is asked where it
// is again, and that address printed and read. (The default cycle reads on
// at its address, as it always has: the next cycle asks anyway.)
// *known is the address to read at without asking: --address's, or with
// --read-only the one the query gave last (nothing moves it in between).
End read_pressure(Run &run, const APP_Options &options, UBYTE *known, UBYTE *address, UWORD *raw) {
    const bool asked_again = options.address == 0 && (options.read_only || options.once);
    for (;;) {
        if (const End e = find_address(run, *known, address); e != End::Done) return e;
        asking(run);
        const KLX74B_Outcome outcome = KLX74B_Read_Pressure(*address, raw, asked_again ? kFailedReadsBeforeQuery : 0);
        if (!RTU_Is_Failed_Attempt(outcome.status)) {
            if (options.address == 0 && options.read_only) *known = *address;
            return went(run, outcome);
        }
        // Moved, or a wrong address taken from an answer that only looked good.
        *known = 0;
    }
}

}  // namespace

void notice(void *context, const KLX74B_Event &event) {
    Run &run = *static_cast<Run *>(context);
    switch (event.notice) {
        case KLX74B_Notice::AttemptFailed: count_failure(run, event); return;
        case KLX74B_Notice::AddressZero:
            print(run.out, STDERR_FILENO,
                  "klx74b: the sensor on %s reports bus address 0, the broadcast address: nothing is written to it; "
                  "asking again\n",
                  run.device_path());
            json_error(run.out, "the sensor reports bus address 0, the broadcast address: asking again", 0);
            return;
        case KLX74B_Notice::WriteFailed:
            note(run.out, print(run.out, kConsoleFd, "set addr error\r\n"));
            if (run.out.json_fd >= 0) {
                std::array<char, 96> text{};
                std::snprintf(text.data(), text.size(), "set addr error: no valid echo of the write of address %d",
                              run.writing_to);
                json_error(run.out, text.data(), run.writing_from);
            }
            return;
        case KLX74B_Notice::Silent:
        case KLX74B_Notice::AnswersAgain: KLX74B_print_notice(event); return;
    }
}

End measure(Run &run, const APP_Options &options, UBYTE *known) {
    UBYTE address = 0;
    UWORD raw = 0;
    if (const End e = read_pressure(run, options, known, &address, &raw); e != End::Done) return e;
    const float pressure = KLX74B_pressure_of(raw);
    publish(run.out, run.publishing, run.tally.total, address, raw, pressure);
    ConsoleLines line{};
    std::size_t length = 0;
    append_pressure_line(line, &length, raw);
    if (const End e = printed(run, print_text(run.out, kConsoleFd, line.data(), length)); e != End::Done) return e;
    if (options.read_only) {
        json_result(run.out, run.publishing, result_of(address, true, raw, pressure, -1));
        return end_of(run.out.end);
    }
    UBYTE echoed = 0;
    if (const End e = write_address(run, options, address, APP_Next_Address(address), &echoed); e != End::Done)
        return e;
    if (*known != 0) *known = echoed;
    if (const End e = printed(run, print(run.out, kConsoleFd, "set addr to %d\r\n", echoed)); e != End::Done) return e;
    json_result(run.out, run.publishing, result_of(address, true, raw, pressure, echoed));
    return end_of(run.out.end);
}

End set_address(Run &run, const APP_Options &options, UBYTE *status) {
    UBYTE known = options.address;
    UBYTE address = 0;
    if (const End e = find_address(run, known, &address); e != End::Done) return e;
    const UBYTE target = options.set_address;
    if (address == target) {
        json_result(run.out, run.publishing, result_of(address, false, 0, 0.0F, -1));
        return printed(run, print(run.out, kConsoleFd, "addr already %d: nothing written\r\n", address));
    }
    UBYTE echoed = 0;
    if (const End e = write_address(run, options, address, target, &echoed); e != End::Done) return e;
    if (const End e = printed(run, print(run.out, kConsoleFd, "set addr to %d\r\n", echoed)); e != End::Done) return e;
    json_result(run.out, run.publishing, result_of(address, false, 0, 0.0F, echoed));
    if (echoed != target) {
        print(run.out, STDERR_FILENO, "klx74b: the sensor reported address %d after the write, not %d\n", echoed,
              target);
        *status = 1;
    }
    return end_of(run.out.end);
}

}  // namespace app
