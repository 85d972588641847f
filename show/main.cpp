// sorvel-show: shows capture files with the times of their timing files.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

// A missing or empty cursor file starts at the beginning (the first run);
// one that holds no cursor is refused, so that a shipper does not send
// everything again on a mistake.
bool startFromCursorFile(const std::string& path, sorvel::show::CaptureShow& show) {
  using namespace sorvel::show;
  int error = 0;
  std::string problem;
  auto text = readSmallFile(path, error, problem);
  if (!text) {
    if (error == ENOENT) return true;
    say(quotedSafely(path) + ": " + problem);
    return false;
  }
  if (text->empty()) return true;
  auto cursor = parseCursor(*text);
  if (!cursor) {
    say(quotedSafely(path) +
        ": holds no cursor (file=NAME offset=N ...): remove it to start from the beginning");
    return false;
  }
  show.setStartCursor(*cursor);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace sorvel::show;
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
  std::optional<EndingSignals> signals;
  Output out(STDOUT_FILENO);
  CaptureShow show(command.options, out, say);
  try {
    if (!command.options.cursorFile.empty() && !startFromCursorFile(command.options.cursorFile, show))
      return 1;
    if (command.options.follow) signals.emplace();
    bool allRead = show.showFiles();
    out.flush();
    show.saveCursor(false);
    if (command.options.follow && show.canFollow()) {
      const FollowCalls calls{[&] { return show.catchUp(); }, [&] { return show.cursorPending(); },
                              [&] { show.saveCursor(true); }, say};
      if (followChanges(*signals, show.followedName(), calls) == FollowEnd::FolderGone) allRead = false;
    }
    show.finish();
    out.flush();
    show.saveCursor(true);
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
