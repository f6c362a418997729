// The manual pages against the programs' own --help: every command, option,
// exit code and environment variable is an entry of its own (a .TP tag) in
// the section where a reader looks for it.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Standard output of a program run with Arguments.
std::string Output(const std::string& program, const std::string& arguments) {
  std::string text;
  if (FILE* pipe = popen(("QT_QPA_PLATFORM=offscreen '" + program + "' " + arguments + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// The first word of every .TP tag of a page, by section: the .SS title when
// one is open, else the .SH title. Font escapes and macros are dropped, an
// option ends before "=" or "[".
std::map<std::string, std::set<std::string>> Entries(const std::string& page) {
  std::map<std::string, std::set<std::string>> entries;
  std::istringstream in(page);
  std::string section, line;
  bool tag = false;
  const auto plain = [](std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP]|\\%|\\:|\\c|\\&|")"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return text;
  };
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0) {
      section = plain(line.substr(4));
      tag = false;
    } else if (line == ".TP") {
      tag = true;
    } else if (tag) {
      tag = false;
      std::string words = plain(line);
      if (!words.empty() && words[0] == '.') words = words.substr(words.find(' ') + 1);
      entries[section].insert(words.substr(0, words.find_first_of(" =[")));
    }
  }
  return entries;
}

std::set<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  const std::regex re(pattern, std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.insert((*it)[1]);
  return found;
}

}  // namespace

TEST(ManPages, CommandLineHasAnEntryForEveryCommandOptionExitCodeAndVariable) {
  const std::string page = ReadText(std::string(VEXO_MAN_DIR) + "/vexoronchi-cli.1.in");
  ASSERT_EQ(page.rfind(".TH VEXORONCHI-CLI 1 ", 0), 0u);
  const auto entries = Entries(page);
  const std::string help = Output(VEXO_CLI_PATH, "--help");
  const std::set<std::string> commands = Matches(help, "^  ([a-z][a-z-]+) ");
  ASSERT_GE(commands.size(), 5u) << help;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(entries.at("COMMANDS").count(command));
    const std::string commandHelp = Output(VEXO_CLI_PATH, command + " --help");
    for (const std::string& option : Matches(commandHelp, "^  (--[a-z-]+)"))
      if (option != "--help") EXPECT_TRUE(entries.count(command) && entries.at(command).count(option)) << option;
  }
  for (const std::string& option : Matches(help, "^  (--[a-z-]+)"))
    EXPECT_TRUE(entries.at("All commands").count(option)) << option;
  for (const char* code : {"0", "1", "2", "3", "4"}) EXPECT_TRUE(entries.at("EXIT STATUS").count(code)) << code;
  for (const char* variable : {"RONCHI_THREADS", "RONCHI_MAX_MEGAPIXELS", "RONCHI_NO_AVX2"})
    EXPECT_TRUE(entries.at("ENVIRONMENT").count(variable)) << variable;
}

// Built with the window program only.
#ifdef VEXO_GUI_PATH
TEST(ManPages, WindowProgramHasAnEntryForEveryOptionExitCodeAndVariable) {
  const std::string page = ReadText(std::string(VEXO_MAN_DIR) + "/vexoronchi.1.in");
  ASSERT_EQ(page.rfind(".TH VEXORONCHI 1 ", 0), 0u);
  const auto entries = Entries(page);
  const std::string help = Output(VEXO_GUI_PATH, "--help");
  const std::set<std::string> options = Matches(help, "(--[a-z-]+)");
  ASSERT_GE(options.size(), 9u) << help;
  for (const std::string& option : options) EXPECT_TRUE(entries.at("OPTIONS").count(option)) << option;
  for (const char* code : {"0", "1", "2", "3", "4"}) EXPECT_TRUE(entries.at("EXIT STATUS").count(code)) << code;
  for (const char* variable : {"VEXO_CONFIG_DIR", "RONCHI_THREADS", "RONCHI_MAX_MEGAPIXELS", "RONCHI_NO_AVX2",
                               "VEXO_FONT_FIT", "VEXO_GUI_TOUR", "VEXO_GUI_TOUR_MS", "VEXO_GUI_TOUR_SHOTS",
                               "VEXO_LAYOUT_AUDIT"})
    EXPECT_TRUE(entries.at("ENVIRONMENT").count(variable)) << variable;
  // One synopsis line per form of the command line.
  const std::string synopsis = page.substr(page.find(".SH SYNOPSIS"), page.find(".SH DESCRIPTION") - page.find(".SH SYNOPSIS"));
  size_t forms = 0;
  for (size_t at = 0; (at = synopsis.find(".B vexoronchi\n", at)) != std::string::npos; ++at) ++forms;
  EXPECT_EQ(forms, 5u);
}
#endif
