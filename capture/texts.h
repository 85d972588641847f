/*
 * Compile-time views hold the screen's prompts, the default answers and the error messages. The
 * leading spaces belong to the texts, and the assertions at the end stop the build when a measured
 * text changes length.
 */
#pragma once
// The program's fixed texts, as code page 437 bytes ("\x84" is ä, "\x8E" is Ä).
// Their lengths are part of the screen layout, so each is checked here.

#include <string_view>

namespace sorvel::texts {

using namespace std::string_view_literals;

// Sixteen spaces and 38 bytes of text make the asserted 54. A hex escape takes in every hex digit
// after it, so a letter a to f right behind "\x84" would need a split literal.
inline constexpr std::string_view title = "                Sorvel  -  bin\x84\x84ridatan ker\x84ilyohjelma"sv;
inline constexpr std::string_view quitHint = "                           (Lopetus  F1)"sv;
inline constexpr std::string_view hintOpening = "(Oletus="sv;
inline constexpr std::string_view hintClosing = ")"sv;
inline constexpr std::string_view fileNamePrompt = "        Data ker\x84t\x84\x84n tiedostoon :"sv;
inline constexpr std::string_view settingsPrompt = "        Asetuksilla .... portista:"sv;
inline constexpr std::string_view emptyText = ""sv;
inline constexpr std::string_view defaultFileName = "sorvel.dat"sv;
inline constexpr std::string_view defaultPortSettings = "COM1:4800,n,8,1"sv;
// The leading comma lets it follow settings directly, as in "COM1:4800,n,8,1,DS0,CS0,CD0".
inline constexpr std::string_view settingsSuffix = ",DS0,CS0,CD0"sv;

inline constexpr std::string_view lineMessage =
    "   TARKISTA SARJALIITYNT\x8E ! (Tarvittaessa linkit\x84 pinnit 6,8,20 yhteen)"sv;
inline constexpr std::string_view driveMessage = "                          TARKISTA LEVYASEMA !"sv;
inline constexpr std::string_view fileNameMessage = "                         TARKISTA TIEDOSTONIMI !"sv;

static_assert(title.size() == 54);
static_assert(quitHint.size() == 40);
static_assert(fileNamePrompt.size() == 34);
static_assert(settingsPrompt.size() == 34);
static_assert(defaultFileName.size() == 10);
static_assert(defaultPortSettings.size() == 15);
static_assert(settingsSuffix.size() == 12);
static_assert(lineMessage.size() == 71);
static_assert(driveMessage.size() == 46);
static_assert(fileNameMessage.size() == 48);

}  // namespace sorvel::texts
