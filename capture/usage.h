/*
 * Supplies the help and version texts as compile-time character arrays, so printing one needs no
 * formatting and no allocation. The version text is put together by the preprocessor and compiler
 * from SORVEL_VERSION, so a build that sets the macro must do so before this header is read;
 * otherwise the fallback stands. Both arrays are inline, which lets several source files include
 * the header and share one definition, provided each of them sees the same SORVEL_VERSION.
 */
#pragma once
// What `sorvel --help` and `sorvel --version` print.  Kept short; the manual
// page sorvel(1) says the rest, in the same words.

#ifndef SORVEL_VERSION
#define SORVEL_VERSION "1.0.0"  // the build passes the project's version
#endif

namespace sorvel::usage {

// The adjacent literals join into one array with nothing put between them, so each line carries
// its own \n; dropping one runs two lines together. Descriptions start after 23 characters, and an
// option too long for that, such as --quiet-after DURATION, has its text two spaces after it and
// goes on at the usual column. The defaults, speeds and exit codes are typed out here, not taken
// from the code that applies them, so a change there has to be repeated here.
inline constexpr char helpText[] =
    "Usage: sorvel [OPTION]...\n"
    "\n"
    "Capture every byte that arrives on a serial line, unchanged and in order,\n"
    "into a file, and show the printable ones on an 80x25 text screen.\n"
    "\n"
    "The program asks for the capture file (default sorvel.dat, appended to)\n"
    "and the line settings (default COM1:4800,n,8,1: speed, parity, data bits,\n"
    "stop bits). F1 quits; Ctrl-C also ends the program. After a failure it\n"
    "waits two seconds and asks again; with --line, a device that was pulled out\n"
    "or not yet usable is captured again the moment it is back.\n"
    "\n"
    "Options:\n"
    "  -f, --file NAME      answer NAME to the capture file question, on every pass\n"
    "  -l, --line SETTINGS  answer SETTINGS (e.g. COM1:9600,n,8,1) to the settings\n"
    "                       question, on every pass\n"
    "      --com1 DEVICE    the device of COM1: (wins over SORVEL_COM1); a stable\n"
    "                       name such as /dev/serial/by-id/... is followed; a port\n"
    "                       on a console server is rfc2217://HOST:PORT (HOST a\n"
    "                       name, an IPv4 address or a bracketed IPv6 address)\n"
    "      --com2 DEVICE    the device of COM2: (wins over SORVEL_COM2)\n"
    "      --events FILE    append a journal of events (start, capture, error,\n"
    "                       rotate, reopen, end) to FILE, one line each\n"
    "      --no-screen      no terminal: nothing drawn, no key read, the journal on\n"
    "                       standard error; needs --file and --line\n"
    "      --high-speed     also accept the speeds 19200 to 4000000 bit/s (19200,\n"
    "                       38400, 57600, 115200, 230400, 460800, 921600, 1000000,\n"
    "                       1500000, 2000000, 3000000, 4000000) and any other whole\n"
    "                       number of bit/s from 50 to 4000000 (74880, 250000);\n"
    "                       without it the settings stop at 9600, as they always\n"
    "                       have, and a higher speed is a malformed answer; a speed\n"
    "                       the device does not take is a malformed answer too\n"
    "      --no-reset       never drop DTR or RTS (HUPCL cleared), so a board they\n"
    "                       reset keeps running across restarts and the end; clear\n"
    "                       HUPCL once with stty -F DEVICE -hupcl\n"
    "      --timing         append NAME.timing beside the capture file NAME: the\n"
    "                       offset and UTC time of the first byte of each read\n"
    "                       that follows a pause, and at least one per 100 ms\n"
    "      --rotate SIZE    after SIZE bytes (K, M, G: powers of 1024), or with\n"
    "                       daily or hourly at each UTC boundary, rename the\n"
    "                       capture file to NAME.YYYYMMDDTHHMMSSZ and go on in a\n"
    "                       new NAME; every archive holds exactly SIZE bytes\n"
    "      --keep N         after each rotation keep only the newest N archives\n"
    "                       (--timing, --rotate and --keep need --file naming a\n"
    "                       disk file)\n"
    "      --quiet-after DURATION  journal event=quiet when the line sends nothing\n"
    "                       for DURATION (30s, 10m, 2h), event=active when it\n"
    "                       sends again\n"
    "      --metrics FILE   keep FILE for a Prometheus textfile collector: bytes,\n"
    "                       passes, errors, line up and quiet, rotations, archive\n"
    "                       bytes, labelled with the line's device\n"
    "  -h, --help           print this help and exit\n"
    "      --version        print the version and exit\n"
    "\n"
    "Environment:\n"
    "  SORVEL_COM1, SORVEL_COM2  devices of COM1: and COM2:\n"
    "                            (default /dev/ttyS0, /dev/ttyS1)\n"
    "  SORVEL_LPT1..SORVEL_LPT3  devices of LPT1: to LPT3: (default /dev/lp0..2)\n"
    "\n"
    "Examples:\n"
    "  SORVEL_COM1=/dev/ttyUSB0 sorvel\n"
    "  sorvel --no-screen --file run.bin --line COM1:9600,n,8,1 --com1 /dev/ttyUSB0\n"
    "  sorvel --file board7.bin --line COM1:9600,n,8,1 --com1 rfc2217://lab-cs1:2001\n"
    "\n"
    "Without --no-screen, standard input and output must be a terminal.\n"
    "Exit status: 0 at every end of a capture, 1 with no terminal, 2 for a bad\n"
    "command line or a journal that cannot be opened. See sorvel(1).\n";

// Literal joining works only if SORVEL_VERSION is itself a quoted string; a bare 1.0.0 from the
// build would not compile. With the fallback the text is "sorvel 1.0.0\n", 13 characters, and
// sizeof gives 14 because it counts the closing null.
inline constexpr char versionText[] = "sorvel " SORVEL_VERSION "\n";

}  // namespace sorvel::usage
