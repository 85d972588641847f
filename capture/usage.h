#pragma once
// What `sorvel --help` and `sorvel --version` print.  Kept short; the manual
// page sorvel(1) says the rest, in the same words.

#ifndef SORVEL_VERSION
#define SORVEL_VERSION "1.0.0"  // the build passes the project's version
#endif

namespace sorvel::usage {

inline constexpr char helpText[] =
    "Usage: sorvel [-h | --help | --version]\n"
    "\n"
    "Capture every byte that arrives on a serial line, unchanged and in order,\n"
    "into a file, and show the printable ones on an 80x25 text screen.\n"
    "\n"
    "The program asks for the capture file (default sorvel.dat, appended to)\n"
    "and the line settings (default COM1:4800,n,8,1: speed, parity, data bits,\n"
    "stop bits). F1 quits; Ctrl-C also ends the program.\n"
    "\n"
    "Environment:\n"
    "  SORVEL_COM1, SORVEL_COM2  devices of COM1: and COM2:\n"
    "                            (default /dev/ttyS0, /dev/ttyS1)\n"
    "  SORVEL_LPT1..SORVEL_LPT3  devices of LPT1: to LPT3: (default /dev/lp0..2)\n"
    "\n"
    "Example: SORVEL_COM1=/dev/ttyUSB0 sorvel\n"
    "\n"
    "Standard input and output must be a terminal. See sorvel(1).\n";

inline constexpr char versionText[] = "sorvel " SORVEL_VERSION "\n";

}  // namespace sorvel::usage
