// The line's character format on the port's descriptor: the parity set on
// top of the board library's raw 8N1, and the verdict on what the driver took.
#include "line_settings.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "termios_speeds.h"

void DEV_Line_Set_Parity(termios *t, RTU_Parity parity) {
    t->c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
    t->c_iflag &= ~static_cast<tcflag_t>(INPCK | PARMRK | IGNPAR);
    if (parity == RTU_Parity::None) return;
    t->c_cflag |= PARENB;
    if (parity == RTU_Parity::Odd) t->c_cflag |= PARODD;
    // A character with a parity error is dropped rather than taken: the
    // frame then fails its length or its CRC.
    t->c_iflag |= INPCK;
}

namespace {

// What the exchange relies on: eight data bits, the parity asked, one stop
// bit, the receiver on, and no byte changed or taken on the way (no
// canonical input, echo, signal characters, flow control, CR/LF mapping or
// stripping of the eighth bit; no output processing).
// On a pseudo-terminal, which carries no character format, the parity is
// not looked at.
bool is_raw_line(const termios &t, RTU_Parity parity, bool pseudo_terminal) {
    constexpr tcflag_t kChangingInput = ISTRIP | INLCR | IGNCR | ICRNL | IXON;
    constexpr tcflag_t kChangingLocal = ICANON | ECHO | ISIG;
    tcflag_t wanted_parity = 0;
    if (parity == RTU_Parity::Even) wanted_parity = PARENB;
    if (parity == RTU_Parity::Odd) wanted_parity = PARENB | PARODD;
    const tcflag_t format = pseudo_terminal ? CSTOPB : PARENB | PARODD | CSTOPB;
    return (t.c_cflag & CSIZE) == CS8 && (t.c_cflag & format) == (wanted_parity & format) && (t.c_cflag & CREAD) != 0 &&
           (t.c_iflag & kChangingInput) == 0 && (t.c_lflag & kChangingLocal) == 0 && (t.c_oflag & OPOST) == 0;
}

const char *parity_name(RTU_Parity parity) {
    switch (parity) {
        case RTU_Parity::Even: return "8E1";
        case RTU_Parity::Odd: return "8O1";
        case RTU_Parity::None: break;
    }
    return "8N1";
}

// A pseudo-terminal (Unix98 slaves have majors 136 to 143) carries no
// character format: its driver clears PARENB whatever it is told, and the
// parity, if any, is the business of what sits at its far end (a gateway
// behind socat, the simulator).
bool is_pseudo_terminal(int fd) {
    struct stat st {};
    constexpr unsigned kFirstPtyMajor = 136;
    constexpr unsigned kLastPtyMajor = 143;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= kFirstPtyMajor &&
           major(st.st_rdev) <= kLastPtyMajor;
}

}  // namespace

// The board library opens the line 8N1; a parity is set on top of that.
// What the driver took is read back afterwards: tcsetattr's result says
// little (it succeeds when any change held, and a pseudo-terminal refuses
// a repeat of the parity it dropped).
void DEV_Line_Apply_Parity(int fd, RTU_Parity parity) {
    termios t{};
    if (parity == RTU_Parity::None || tcgetattr(fd, &t) != 0) return;
    DEV_Line_Set_Parity(&t, parity);
    tcsetattr(fd, TCSANOW, &t);
}

// The board library's open sets the line up but may report no failure of its
// own: a terminal whose settings held is checked here, on the descriptor.
// Returns nullptr for a good line, else the reason.
const char *DEV_Line_Verdict(int fd, std::uint32_t baud, RTU_Parity parity) {
    if (isatty(fd) == 0) return "not a terminal";
    termios t{};
    if (tcgetattr(fd, &t) != 0) return std::strerror(errno);
    static std::array<char, 48> reason{};
    const std::optional<speed_t> speed = termios_speed(baud);
    // An input speed of 0 means "the output speed".
    const speed_t in = cfgetispeed(&t);
    if (speed && (cfgetospeed(&t) != *speed || (in != *speed && in != B0))) {
        std::snprintf(reason.data(), reason.size(), "the line did not take %u baud", static_cast<unsigned>(baud));
        return reason.data();
    }
    if (!is_raw_line(t, parity, is_pseudo_terminal(fd))) {
        std::snprintf(reason.data(), reason.size(), "the line did not take raw %s", parity_name(parity));
        return reason.data();
    }
    return nullptr;
}
