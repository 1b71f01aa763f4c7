// klx74b: polls a KLX74B pressure transmitter over RS485 (Modbus RTU) and
// moves it through the bus addresses. It takes no arguments.
#include "klx74b_app.h"

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    return APP_Main();
}
