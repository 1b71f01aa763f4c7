#!/usr/bin/python3
"""A KLX74B stand-in built on pymodbus, an independent Modbus stack, for the
board test: a Modbus RTU server on PORT whose holding register 0x0000 is the
raw pressure and 0x000F the bus address, answering at every unit address
(the read of the address register goes to 0xFF). Once the port is open it
resumes the emulated board through qemu's QMP socket, so that no request is
sent before anyone listens.
  pymodbus_sensor.py PORT ADDRESS RAW QMP_SOCKET
"""
import asyncio
import json
import logging
import socket
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer

PRESSURE_REGISTER = 0x0000
ADDRESS_REGISTER = 0x000F


def resume(qmp_path):
    with socket.socket(socket.AF_UNIX) as qmp:
        qmp.connect(qmp_path)
        stream = qmp.makefile("rw")
        stream.readline()  # the greeting
        for command in ("qmp_capabilities", "cont"):
            stream.write(json.dumps({"execute": command}) + "\n")
            stream.flush()
            reply = json.loads(stream.readline())
            while "return" not in reply and "error" not in reply:  # events before the answer
                reply = json.loads(stream.readline())
            if "error" in reply:
                sys.exit(f"pymodbus_sensor: qemu refused {command}: {reply['error']}")


async def serve(port, address, raw, qmp_path):
    registers = [0] * (ADDRESS_REGISTER + 1)
    registers[PRESSURE_REGISTER], registers[ADDRESS_REGISTER] = raw, address
    device = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, registers), zero_mode=True)
    server = await StartAsyncSerialServer(context=ModbusServerContext(slaves=device, single=True),
                                          framer=ModbusRtuFramer, port=port, baudrate=9600, bytesize=8,
                                          parity="N", stopbits=1, defer_start=True)
    await server.start()
    if server.transport is None:
        sys.exit(f"pymodbus_sensor: cannot open {port}")
    print(f"pymodbus_sensor: serving {port} at address {address}", file=sys.stderr, flush=True)
    resume(qmp_path)
    await server.serve_forever()


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.splitlines()[-1])
    logging.basicConfig(level=logging.WARNING)
    asyncio.run(serve(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))


if __name__ == "__main__":
    main()
