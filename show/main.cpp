// sorvel-show: shows capture files with the times of their timing files.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "show/capture_show.h"
#include "show/command_line.h"
#include "show/files.h"
#include "show/follow.h"
#include "show/usage.h"

namespace {

void say(const std::string& text) { std::fprintf(stderr, "sorvel-show: %s\n", text.c_str()); }

}  // namespace

int main(int argc, char* argv[]) {
  using namespace sorvel::show;
  // Help and version text go to standard output with status 0; a refused command line gives its
  // problem on standard error and status 2.
  const ShowCommand command = parseShowCommandLine(argc, argv);
  switch (command.action) {
    case ShowAction::Help:
      std::fputs(usage::helpText, stdout);
      return 0;
    case ShowAction::Version:
      std::fputs(usage::versionText, stdout);
      return 0;
    case ShowAction::Refuse:
      say(command.problem);
      return 2;
    case ShowAction::Show:
      break;
  }
  // A closed pipe is a failed write (EPIPE), ended quietly, not a death.
  ::signal(SIGPIPE, SIG_IGN);
  // Stays empty unless following. Declared before out and show, it is destroyed after them, so the
  // signal mask is put back last.
  std::optional<EndingSignals> signals;
  Output out(STDOUT_FILENO);
  CaptureShow show(command.options, out, say);
  try {
    // Made inside the try, so that a std::system_error from it is reported below and gives status
    // 1.
    if (command.options.follow) signals.emplace();
    bool allRead = show.showFiles();
    out.flush();
    // Following ends when catchUp returns false or a signal arrives; both ways lead on to finish
    // and the last flush.
    if (command.options.follow && show.canFollow()) {
      followChanges(*signals, show.followedName(), [&] { return show.catchUp(); });
    }
    show.finish();
    out.flush();
    // One file that was not fully read is enough for status 1, even when all the others were
    // shown.
    return allRead && show.everythingRead() ? 0 : 1;
  } catch (const OutputClosed&) {
    return 0;
  } catch (const OutputFailed& failed) {
    say(std::string("standard output: ") + std::strerror(failed.errnoValue));
    return 1;
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
}
