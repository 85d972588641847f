// sorvel: captures every byte arriving on a serial line into a file and shows
// the printable ones on an 80x25 text screen.  This file builds the program's
// parts, runs the capture program and takes the terminal back on every end.

#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "capture/capture_program.h"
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
#include "events/keyboard_hook.h"
#include "events/signals.h"
#include "events/ticks.h"
#include "events/traps.h"
#include "serial/serial_port.h"

namespace sorvel {
namespace {

// How long the end may wait for a slow terminal to take the last screen.
constexpr auto kFinalDrawBudget = std::chrono::milliseconds(500);

enum class Action { Run, Help, Version };

Action actionFromArguments(int argc, char** argv, SpeedRange& speeds) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Action::Help;
    if (arg == "--version") return Action::Version;
    if (arg == "--high-speed") speeds = SpeedRange::WithHighSpeeds;
  }
  return Action::Run;  // other arguments are ignored
}

class Sorvel {
 public:
  explicit Sorvel(SpeedRange speeds)
      : terminal_(STDIN_FILENO, STDOUT_FILENO),
        charset_(CharsetTable::forLocale(nl_langinfo(CODESET))),
        renderer_(screen_, loop_, terminal_.outputFd(), charset_),
        bell_(loop_, [this] { renderer_.emitBell(); }),
        hook_(traps_, keys_),
        input_(loop_, terminal_.inputFd(), flavourForTerm(std::getenv("TERM")),
               [this](const Key& key) { hook_.onKey(key); }),
        console_(screen_, keys_, traps_.breakRequest(), loop_, [this] { terminal_.dropTypedAhead(); }),
        signals_(loop_, [this](int signo) { onSignal(signo); }),
        ticks_(loop_),
        com1_(
            1, loop_, [this] { return traps_.noteEvent(serialPortEvent(1)); }, speeds),
        com2_(
            2, loop_, [this] { return traps_.noteEvent(serialPortEvent(2)); }, speeds),
        channels_([this](std::string_view item) { console_.printWithoutBreakTest(item); }, com1_, com2_),
        program_({console_, traps_, errorTrap_, channels_, ticks_, loop_}) {
    screen_.setBellHandler([this] { bell_.ring(); });
  }

  int run() {
    try {
      program_.run();
    } catch (const ProgramEnd& end) {
      finish(end.playBells);
    }
    return 0;
  }

 private:
  void finish(bool playBells) {
    if (playBells) {
      try {
        bell_.playOut();
      } catch (const ProgramEnd&) {
        // SIGTERM or SIGHUP while the tones play: end at once.
      }
    }
    bell_.dropQueued();
    channels_.closeAllChannels();
    com1_.restoreFoundSettings();
    com2_.restoreFoundSettings();
    renderer_.finish(kFinalDrawBudget);
    terminal_.restore();
  }

  void onSignal(int signo) {
    switch (signo) {
      case SIGINT:
        traps_.breakRequest() = true;
        break;
      case SIGTERM:
      case SIGHUP:
      case SIGQUIT:
        endProgram(false);
      case SIGTSTP:
        suspend();
        break;
      case SIGCONT:
        resume();
        break;
      case SIGWINCH:
        renderer_.requestFullRedraw();
        break;
      default:
        break;
    }
  }

  // Stopped from outside: give the terminal back as found, stop, and take it
  // again when continued.
  void suspend() {
    renderer_.finish(kFinalDrawBudget);
    terminal_.restore();
    ::kill(::getpid(), SIGSTOP);
    // Continued: the SIGCONT that woke the program takes the terminal back.
  }

  void resume() {
    terminal_.reapply();
    renderer_.requestFullRedraw();
  }

  EventLoop loop_;
  Terminal terminal_;
  CharsetTable charset_;
  ScreenModel screen_;
  Renderer renderer_;
  Bell bell_;
  KeyQueue keys_;
  EventTraps traps_;
  ErrorTrap errorTrap_;
  KeyboardHook hook_;
  TerminalInput input_;
  Console console_;
  SignalSource signals_;
  LoopTickSource ticks_;
  SerialPort com1_;
  SerialPort com2_;
  ChannelTable channels_;
  CaptureProgram program_;
};

}  // namespace
}  // namespace sorvel

int main(int argc, char** argv) {
  using namespace sorvel;
  SpeedRange speeds = SpeedRange::Standard;
  switch (actionFromArguments(argc, argv, speeds)) {
    case Action::Help:
      std::fputs(usage::helpText, stdout);
      return 0;
    case Action::Version:
      std::fputs(usage::versionText, stdout);
      return 0;
    case Action::Run:
      break;
  }
  if (!Terminal::bothAreTerminals(STDIN_FILENO, STDOUT_FILENO)) {
    std::fputs("sorvel: standard input and output must be a terminal\n", stderr);
    return 1;
  }
  std::setlocale(LC_ALL, "");
  // Read for compatibility; no display here shows the interference it was for.
  (void)std::getenv("CGASNOWCHK");
  installCrashHandlers(&Terminal::restoreAfterCrash);
  try {
    Sorvel sorvel(speeds);
    return sorvel.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sorvel: %s\n", e.what());
    return 1;
  }
}
