// sorvel: captures every byte arriving on a serial line into a file and shows
// the printable ones on an 80x25 text screen.  This file reads the command
// line, builds the program's parts for the terminal or the --no-screen run,
// runs the capture program and gives everything back on every end.

#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "capture/capture_program.h"
#include "capture/command_line.h"
#include "capture/device_return.h"
#include "capture/journal.h"
#include "capture/keyboard_hook.h"
#include "capture/metrics_file.h"
#include "capture/run_context.h"
#include "capture/run_end.h"
#include "capture/sink_clash.h"
#include "capture/start_checks.h"
#include "capture/usage.h"
#include "channels/channel_table.h"
#include "console/bell.h"
#include "console/console.h"
#include "console/cp437.h"
#include "console/key_decoder.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "console/terminal_input.h"
#include "events/error_trap.h"
#include "events/event_loop.h"
#include "events/signals.h"
#include "events/ticks.h"
#include "events/traps.h"
#include "formats/archive_name.h"
#include "serial/serial_port.h"

namespace sorvel {
namespace {

constexpr int kNoTerminalStatus = 1;
constexpr int kMisuseStatus = 2;

// What a run on a terminal adds: the terminal in raw mode, the screen drawn
// on it, the bell and the keys read from it.  A --no-screen run has none.
class TerminalParts {
 public:
  TerminalParts(EventLoop& loop, ScreenModel& screen, KeyboardHook& hook)
      : terminal(STDIN_FILENO, STDOUT_FILENO),
        charset(CharsetTable::forLocale(nl_langinfo(CODESET))),
        renderer(screen, loop, terminal.outputFd(), charset),
        bell(loop, [this] { renderer.emitBell(); }),
        input(loop, terminal.inputFd(), flavourForTerm(std::getenv("TERM")),
              [&hook](const Key& key) { hook.onKey(key); }) {
    screen.setBellHandler([this] { bell.ring(); });
  }
  TerminalParts(const TerminalParts&) = delete;
  TerminalParts& operator=(const TerminalParts&) = delete;

  Terminal terminal;
  CharsetTable charset;
  Renderer renderer;
  Bell bell;
  TerminalInput input;
};

std::optional<TerminalParts> terminalPartsFor(const CommandLine& options, EventLoop& loop,
                                              ScreenModel& screen, KeyboardHook& hook) {
  if (options.noScreen) return std::nullopt;
  return std::optional<TerminalParts>(std::in_place, loop, screen, hook);
}

// The device the --line answer reads, for the metrics' device label.
std::string lineDeviceOf(const CommandLine& options, const PortDevices& devices) {
  const bool second =
      options.portSettings && serialPortNumber(ChannelTable::deviceOfName(*options.portSettings)) == 2;
  return second ? devices.com2 : devices.com1;
}

// Whether `file` is one the metrics file must never replace: the lines, the
// capture file, its timing file and the journal, looked at when the metrics
// are written (an archive's name is refused at start).
bool isOtherSink(const CommandLine& options, const PortDevices& devices, const struct stat& file) {
  std::vector<std::string> paths{devices.com1, devices.com2};
  if (options.fileName && ChannelTable::deviceOfName(*options.fileName) == DeviceCode::DiskFile) {
    paths.push_back(*options.fileName);
    paths.push_back(timingNameOf(*options.fileName));
  }
  if (options.eventsFile) paths.push_back(*options.eventsFile);
  for (const std::string& path : paths) {
    struct stat about {};
    if (::stat(path.c_str(), &about) == 0 && sameFile(about, file)) return true;
  }
  return false;
}

std::vector<std::string> markNamesOf(const CommandLine& options) {
  std::vector<std::string> names;
  for (const MarkDefinition& mark : options.captureFiles.marks) names.push_back(mark.name);
  return names;
}

// `archiveBytes` reads the archives' size when the file is written.
std::optional<MetricsPublisher> metricsFor(const CommandLine& options, const PortDevices& devices,
                                           EventLoop& loop, Journal& journal,
                                           std::function<std::uint64_t()> archiveBytes) {
  if (!options.metricsFile) return std::nullopt;
  return std::optional<MetricsPublisher>(
      std::in_place, MetricsPublisher::Parts{loop, journal, std::move(archiveBytes)},
      MetricsModel(lineDeviceOf(options, devices), options.quietAfter.has_value(), markNamesOf(options)),
      MetricsFile(*options.metricsFile, [&options, &devices](const struct stat& file) {
        return isOtherSink(options, devices, file);
      }));
}

class Sorvel {
 public:
  Sorvel(const CommandLine& options, const RunDevices& devices, Journal& journal)
      : options_(options),
        journal_(journal),
        context_(devices, loop_),
        hook_(traps_, keys_),
        metrics_(metricsFor(options, context_.devices.ports, loop_, journal,
                            [this] { return program_.archiveBytes(); })),
        signals_(loop_, [this](int signo) { onSignal(signo); }),
        tty_(terminalPartsFor(options, loop_, screen_, hook_)),
        console_(screen_, keys_, traps_.breakRequest(), loop_, [this] { dropTypedAhead(); }),
        ticks_(loop_),
        com1_(
            1, PortOfTheRun{context_.devices.ports.com1, context_.foundSettings}, loop_,
            [this] { return traps_.noteEvent(serialPortEvent(1)); }, speedRangeOf(options),
            LineHandling{options.noReset}),
        com2_(
            2, PortOfTheRun{context_.devices.ports.com2, context_.foundSettings}, loop_,
            [this] { return traps_.noteEvent(serialPortEvent(2)); }, speedRangeOf(options),
            LineHandling{options.noReset}),
        channels_([this](std::string_view item) { console_.printWithoutBreakTest(item); }, com1_, com2_,
                  context_.devices.printers),
        program_(CaptureProgram::Parts{
                     console_, traps_, errorTrap_, channels_, ticks_, loop_, context_.watches,
                     journal.empty() ? nullptr : &journal,
                     [this](int port) { return (port == 2 ? com2_ : com1_).devicePath(); },
                     [] { return Clock::now(); }, options.quietAfter,
                     [this](int port) { return networkLineOf(port == 2 ? com2_ : com1_); },
                     [this] { return takeLineFailureOf(com1_, com2_); },
                     [this] {
                       LineErrorTally errors = com1_.takeLineErrors();
                       errors += com2_.takeLineErrors();
                       return errors;
                     },
                     [this](int port) { return (port == 2 ? com2_ : com1_).hupclAsFound(); },
                     [this](int port) { return comPort(port).watchServerReturn(); },
                     [this](int port) { return comPort(port).serverReturned(); },
                     [this](int port) { comPort(port).stopWatchingServerReturn(); }, bytesWrittenHook()},
                 CaptureProgram::GivenAnswers{options.fileName, options.portSettings}, options.captureFiles) {
    if (!tty_) console_.setNothingDrawn();
    // F1 during a console server's connect or answers ends the program there.
    for (SerialPort* com : {&com1_, &com2_}) com->setOpenWaitHook([this] { program_.boundaryInWait(); });
  }

  SerialPort& comPort(int port) { return port == 2 ? com2_ : com1_; }

  static NetworkLineNote networkLineOf(SerialPort& com) {
    NetworkLineNote note{com.networkAddress(), com.networkUnanswered()};
    if (!com.networkAnswersSettled())
      note.whenSettled = [&com](std::function<void()> settled) {
        com.whenNetworkAnswersSettled(std::move(settled));
      };
    return note;
  }

  std::function<void(std::uint64_t)> bytesWrittenHook() {
    if (!metrics_) return {};
    return [this](std::uint64_t count) { metrics_->onBytes(count); };
  }

  int run() {
    journal_.write(startEvent(options_, SORVEL_VERSION, static_cast<long>(::getpid())));
    try {
      program_.run();
    } catch (const ProgramEnd& end) {
      finish(end.reason, end.signal, end.playBells);
    } catch (const std::exception& failure) {
      // The loop, a thread or a file-system query failed under the program:
      // the same end as any other (held bytes written, channels closed and
      // committed, line and terminal restored), then the message and status 1.
      failureMessage_ = failure.what();
      finish(EndReason::Failure, 0, false);
      throw;
    }
    return 0;
  }

 private:
  void finish(EndReason reason, int signal, bool playBells) {
    RunEndParts parts{program_, com1_, com2_, journal_, errorTrap_};
    if (tty_) {
      parts.bell = &tty_->bell;
      parts.renderer = &tty_->renderer;
      parts.terminal = &tty_->terminal;
    }
    endTheRun(parts, RunEnd{reason, signal, playBells, failureMessage_});
  }

  void onSignal(int signo) {
    switch (signo) {
      case SIGINT:
        // With no terminal there is no key wait to honour a break request.
        if (!tty_) endProgramOnSignal(signo);
        traps_.breakRequest() = true;
        break;
      case SIGTERM:
      case SIGHUP:
      case SIGQUIT:
        endProgramOnSignal(signo);
      case SIGTSTP:
        suspend();
        break;
      case SIGCONT:
        resume();
        break;
      case SIGWINCH:
        if (tty_) tty_->renderer.requestFullRedraw();
        break;
      default:
        if (endsTheProgram(signo)) endProgramOnSignal(signo);
        break;
    }
  }

  // Stopped from outside: give the terminal back as found, stop, and take it
  // again when continued.
  void suspend() {
    if (tty_) {
      tty_->renderer.finish(kFinalDrawBudget);
      tty_->terminal.restore();
    }
    ::kill(::getpid(), SIGSTOP);
    // Continued: the SIGCONT that woke the program takes the terminal back.
  }

  void resume() {
    if (!tty_) return;
    tty_->terminal.reapply();
    tty_->renderer.requestFullRedraw();
  }

  void dropTypedAhead() {
    if (tty_) tty_->terminal.dropTypedAhead();
  }

  const CommandLine& options_;
  Journal& journal_;
  std::string failureMessage_;  // what ended a run on a failure of the system
  EventLoop loop_;
  RunContext context_;
  ScreenModel screen_;
  KeyQueue keys_;
  EventTraps traps_;
  ErrorTrap errorTrap_;
  KeyboardHook hook_;
  // Fed by the journal's lines from here on; none without --metrics.
  std::optional<MetricsPublisher> metrics_;
  // Before the terminal goes raw: a signal from then on waits for the loop,
  // which ends the program through the normal end.
  SignalSource signals_;
  std::optional<TerminalParts> tty_;  // none with --no-screen
  Console console_;
  LoopTickSource ticks_;
  SerialPort com1_;
  SerialPort com2_;
  ChannelTable channels_;
  CaptureProgram program_;
};

// A descriptor 0, 1 or 2 that was closed would be handed to the first file
// the program opens, and the journal or the screen would then write into it.
void keepStandardDescriptorsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR | O_NOCTTY);
  }
}

int misuse(const std::string& problem) {
  std::fprintf(stderr, "sorvel: %s; see sorvel --help\n", problem.c_str());
  return kMisuseStatus;
}

}  // namespace
}  // namespace sorvel

int main(int argc, char** argv) {
  using namespace sorvel;
  keepStandardDescriptorsOpen();
  const ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  switch (parsed.action) {
    case CommandAction::Help:
      std::fputs(usage::helpText, stdout);
      return 0;
    case CommandAction::Version:
      std::fputs(usage::versionText, stdout);
      return 0;
    case CommandAction::Misuse:
      return misuse(parsed.problem);
    case CommandAction::Run:
      break;
  }
  const CommandLine& options = parsed.options;
  // The one read of the devices' variables: the run's parts get the names.
  const RunDevices devices = runDevicesOf(options, environ);
  if (auto problem = sinkProblem(options, devices.ports)) return misuse(*problem);
  if (auto problem = deviceKindProblem(options, devices.ports)) return misuse(*problem);
  if (!options.noScreen && !Terminal::bothAreTerminals(STDIN_FILENO, STDOUT_FILENO)) {
    std::fputs("sorvel: standard input and output must be a terminal\n", stderr);
    return kNoTerminalStatus;
  }
  Journal journal;
  try {
    if (options.eventsFile) journal.addFile(*options.eventsFile);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "sorvel: cannot open the journal %s: %s\n",
                 quotedArgument(*options.eventsFile).c_str(), std::strerror(e.code().value()));
    return kMisuseStatus;
  }
  if (options.noScreen) {
    try {
      journal.addStandardError();
    } catch (const std::system_error& e) {
      // A terminal of another user is written by a thread of its own; with
      // none to be had (RLIMIT_NPROC) the run ends before it begins, and says so.
      EndRecord record;
      record.reason = EndReason::Failure;
      record.message = std::string("journal writer thread: ") + std::strerror(e.code().value());
      journal.write(startEvent(options, SORVEL_VERSION, static_cast<long>(::getpid())));
      journal.write(endEvent(record));
      journal.commit();
      std::fprintf(stderr, "sorvel: cannot start the journal's writer for standard error: %s\n",
                   std::strerror(e.code().value()));
      return 1;
    }
  }
  std::setlocale(LC_ALL, "");
  // Read for compatibility; no display here shows the interference it was for.
  [[maybe_unused]] const char* snowCheck = std::getenv("CGASNOWCHK");
  installCrashHandlers(&Terminal::restoreAfterCrash);
  try {
    Sorvel sorvel(options, devices, journal);
    return sorvel.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sorvel: %s\n", e.what());
    return 1;
  }
}
