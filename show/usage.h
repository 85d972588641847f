/*
 * Provides two compile-time character arrays that a caller can write out unchanged, each ending in
 * its own newline. The version is pasted in by joining adjacent string literals, so SORVEL_VERSION
 * has to be a quoted string. Its fallback applies only when the macro is not yet defined at the
 * point of inclusion. Both arrays are inline, so several source files can include them and still
 * share one definition.
 */
#pragma once
// What `sorvel-show --help` and `--version` print.  Kept short; the manual
// page sorvel-show(1) says the rest, in the same words.

#ifndef SORVEL_VERSION
#define SORVEL_VERSION "1.0.0"  // the build passes the project's version
#endif

namespace sorvel::show::usage {

// Adjacent literals join with nothing between them, so each row carries its own \n, and an added
// row without one would run into the next. The doubled backslash in \\xHH prints as one; a single
// one would start a hex escape and not compile. sizeof also counts the closing NUL, which is not
// part of the text.
inline constexpr char helpText[] =
    "Usage: sorvel-show [OPTION]... FILE...\n"
    "\n"
    "Show capture files, in the order given, with the time of each line read\n"
    "from FILE.timing beside each FILE. A compressed archive FILE.zst (with\n"
    "FILE.timing.zst) is shown as the plain one; timing files given as FILE\n"
    "are passed over. Each line starts with the UTC time of\n"
    "its first byte (2026-12-25T10:00:00.123Z); a CR before the LF is dropped;\n"
    "bytes other than printable ASCII and TAB, and the backslash, are shown as\n"
    "\\xHH. A line cut by a rotation goes on in the next file.\n"
    "\n"
    "Options:\n"
    "      --hex           rows of 16 bytes in the layout of hexdump -C, with the\n"
    "                      time of each row's first byte after the offset; with\n"
    "                      more than one file, each starts with ==> FILE <==\n"
    "      --since TIME    only bytes whose time is at or after TIME\n"
    "      --until TIME    only bytes whose time is before TIME\n"
    "                      (TIME in UTC: 2026-12-25T10:00:00Z, with .123 or\n"
    "                      .123456 seconds, Z or +00:00; or a date, 2026-12-25;\n"
    "                      a line is shown when its first byte is)\n"
    "      --format FORMAT plain (the default), or one line per line for log\n"
    "                      shippers: json (ts, file, offset, text) or logfmt\n"
    "      --cursor-file FILE  start right after the line FILE's cursor names,\n"
    "                      and keep FILE at the last line written (within 1 s)\n"
    "  -f, --follow        after the files, show what the last one gains, and\n"
    "                      follow its name to a new file when it is rotated;\n"
    "                      ends on SIGINT or SIGTERM (status 0), or when its\n"
    "                      folder is removed or renamed (status 1)\n"
    "  -h, --help          print this help and exit\n"
    "      --version       print the version and exit\n"
    "\n"
    "Examples:\n"
    "  sorvel-show run.bin\n"
    "  sorvel-show --since 2026-12-25T10:00:00Z run.bin.2026* run.bin\n"
    "  sorvel-show --follow run.bin\n"
    "  sorvel-show --follow --format json --cursor-file run.cursor run.bin.2* run.bin\n"
    "\n"
    "Exit status: 0 when every file was shown, 1 when a file could not be read,\n"
    "2 for a bad command line. See sorvel-show(1).\n";

// With the fallback value this becomes "sorvel-show 1.0.0" and a newline.
inline constexpr char versionText[] = "sorvel-show " SORVEL_VERSION "\n";

}  // namespace sorvel::show::usage
