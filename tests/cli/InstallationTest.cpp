// vorlanix-host as installed: its version and the module's, the installed module found relative to the tool,
// and a manual page that documents every command and option the tool's help lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cctype>
#include <set>
#include <sstream>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

const std::string kVersion = VORLANIX_VERSION;

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An installation's layout under `prefix`, made of copies of the built tool and module.
struct Installation {
    explicit Installation(const fs::path& prefix)
        : tool(prefix / "bin" / "vorlanix-host"), module(prefix / "lib" / "vorlanix" / "vorlanix.so")
    {
        fs::create_directories(tool.parent_path());
        fs::create_directories(module.parent_path());
        fs::copy_file(toolPath(), tool);
        fs::copy_file(modulePath(), module);
    }
    RunOptions options() const
    {
        RunOptions options;
        options.program = tool;
        return options;
    }
    fs::path tool;
    fs::path module;
};

// ---- --version ------------------------------------------------------------------------------------------------

TEST(VersionTest, PrintsTheToolsVersionAndTheVersionTheLoadedModuleCarries)
{
    const auto found = runTool({"--version"});
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.err, "");
    const std::string besideTool = (fs::path(toolPath()).parent_path() / "vorlanix.so").string();
    EXPECT_EQ(found.out, "vorlanix-host " + kVersion + "\nmodule " + kVersion + " (" + besideTool + ")\n");

    // The module named by --module or $VORLANIX_MODULE, wherever --version stands.
    ScratchDirectory dir;
    fs::copy_file(modulePath(), dir / "other.so");
    const std::string expected =
        "vorlanix-host " + kVersion + "\nmodule " + kVersion + " (" + (dir / "other.so").string() + ")\n";
    EXPECT_EQ(runTool({"--module", dir / "other.so", "--version"}).out, expected);
    EXPECT_EQ(runTool({"--version", "--module", dir / "other.so"}).out, expected);
    RunOptions environment;
    environment.environment["VORLANIX_MODULE"] = dir / "other.so";
    EXPECT_EQ(runTool({"--version"}, environment).out, expected);
    EXPECT_EQ(runTool({"info", "--version"}, environment).out, expected);
}

// The offset of the module's version note: its header (name size 9, description size, type 1) and owner.
std::size_t versionNoteOffset(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> header = {9, 0, 0, 0, static_cast<std::uint8_t>(kVersion.size() + 1), 0, 0, 0,
                                        1, 0, 0, 0};
    for (const char c : std::string("Vorlanix")) header.push_back(static_cast<std::uint8_t>(c));
    const auto at = std::search(bytes.begin(), bytes.end(), header.begin(), header.end());
    return at == bytes.end() ? std::string::npos : static_cast<std::size_t>(at - bytes.begin());
}

TEST(VersionTest, AModuleWithoutAVersionNoteIsOfUnknownVersionAndAModuleThatDoesNotLoadIsAnError)
{
    ScratchDirectory dir;
    auto bytes = fileBytes(modulePath());
    const std::size_t note = versionNoteOffset(bytes);
    ASSERT_NE(note, std::string::npos) << "the built module carries no version note";
    bytes[note + 12] = 'X';  // another owner's note: no version of this project's
    writeBytes(dir / "unnoted.so", bytes);
    const auto unnoted = runTool({"--module", dir / "unnoted.so", "--version"});
    EXPECT_EQ(unnoted.status, 0) << unnoted.err;
    EXPECT_EQ(unnoted.out, "vorlanix-host " + kVersion + "\nmodule of unknown version (" +
                               (dir / "unnoted.so").string() + " carries no version note)\n");

    // The tool's own version still comes first; then the one-line error of a module that cannot be loaded.
    const auto missing = runTool({"--module", dir / "missing.so", "--version"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.out, "vorlanix-host " + kVersion + "\n");
    ASSERT_EQ(missing.errLines().size(), 1u) << missing.err;
    EXPECT_EQ(missing.err.rfind("error: cannot load module", 0), 0u) << missing.err;
}

// ---- the installed module -------------------------------------------------------------------------------------

TEST(InstalledModuleTest, IsFoundRelativeToTheInstalledToolUnderAnyPrefix)
{
    ScratchDirectory dir;
    fs::create_directories(dir / "links");
    int links = 0;
    for (const char* prefix : {"usr", "opt/vorlanix with spaces"}) {
        const Installation installation(dir / prefix);
        const auto info = runTool({"info"}, installation.options());
        ASSERT_EQ(info.status, 0) << prefix << ": " << info.err;
        EXPECT_EQ(info.out.rfind("module        " + installation.module.string() + "\n", 0), 0u) << info.out;
        const auto version = runTool({"--version"}, installation.options());
        EXPECT_EQ(version.out, "vorlanix-host " + kVersion + "\nmodule " + kVersion + " (" +
                                   installation.module.string() + ")\n");
        // Run through a symbolic link elsewhere, as from a directory on the PATH.
        const fs::path link = dir / "links" / ("vorlanix-host-" + std::to_string(++links));
        fs::create_symlink(installation.tool, link);
        RunOptions throughLink;
        throughLink.program = link;
        EXPECT_EQ(runTool({"info"}, throughLink).status, 0) << prefix;
    }
}

TEST(InstalledModuleTest, OptionAndEnvironmentWinOverTheInstalledModule)
{
    ScratchDirectory dir;
    const Installation installation(dir / "usr");
    fs::copy_file(modulePath(), dir / "chosen.so");
    RunOptions options = installation.options();
    const auto byOption = runTool({"--module", dir / "chosen.so", "info"}, options);
    EXPECT_EQ(byOption.out.rfind("module        " + (dir / "chosen.so").string() + "\n", 0), 0u) << byOption.out;

    options.environment["VORLANIX_MODULE"] = dir / "chosen.so";
    const auto byEnvironment = runTool({"info"}, options);
    EXPECT_EQ(byEnvironment.out.rfind("module        " + (dir / "chosen.so").string() + "\n", 0), 0u)
        << byEnvironment.out;

    // A variable naming a missing module fails; it does not fall back to the installed one.
    options.environment["VORLANIX_MODULE"] = dir / "missing.so";
    const auto missing = runTool({"info"}, options);
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.out, "");
}

TEST(InstalledModuleTest, NoModuleInEitherPlaceIsAOneLineErrorNamingBoth)
{
    ScratchDirectory dir;
    const Installation installation(dir / "usr");
    fs::remove(installation.module);
    const auto result = runTool({"info"}, installation.options());
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(result.errLines().size(), 1u) << result.err;
    EXPECT_NE(result.err.find((dir / "usr" / "bin" / "vorlanix.so").string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(installation.module.string()), std::string::npos) << result.err;
}

// ---- the manual page ------------------------------------------------------------------------------------------

// The page's text with font changes removed and escaped hyphens plain.
std::string manualPageText()
{
    const std::string page = readText(VORLANIX_MANUAL_PAGE);
    std::string text;
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (page.compare(i, 2, "\\f") == 0 && i + 2 < page.size() &&
            std::string("BIRP").find(page[i + 2]) != std::string::npos) {
            i += 2;  // a font change
        } else if (page.compare(i, 2, "\\-") == 0) {
            text += '-';
            i += 1;
        } else {
            text += page[i];
        }
    }
    return text;
}

// One section of the page, from its .SH line to the next.
std::string manualPageSection(const std::string& page, const std::string& name)
{
    const auto begin = page.find("\n.SH " + name + "\n");
    if (begin == std::string::npos) return "";
    const auto end = page.find("\n.SH ", begin + 1);
    return page.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool isWordCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
}

// Whether `text` holds `word` as a whole word: not a part of a longer option or name.
bool mentions(const std::string& text, const std::string& word)
{
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]);
        const std::size_t after = at + word.size();
        if (startsWord && (after == text.size() || !isWordCharacter(text[after]))) return true;
    }
    return false;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The subcommands a help text lists under "Subcommands:".
std::vector<std::string> subcommands(const std::string& help)
{
    std::vector<std::string> names;
    bool listing = false;
    for (const auto& line : lines(help)) {
        if (line.rfind("Subcommands:", 0) == 0) {
            listing = true;
        } else if (listing) {
            if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || !std::islower(static_cast<unsigned char>(line[2]))) {
                break;
            }
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return names;
}

// Every option a help text names: long ones anywhere in it, short ones where options are listed ("  -o,").
std::set<std::string> options(const std::string& help)
{
    std::set<std::string> found;
    for (auto at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        if (at > 0 && isWordCharacter(help[at - 1])) continue;
        std::size_t end = at + 2;
        while (end < help.size() && isWordCharacter(help[end])) ++end;
        if (end > at + 2 && std::islower(static_cast<unsigned char>(help[at + 2]))) found.insert(help.substr(at, end - at));
        at = end - 2;
    }
    for (const auto& line : lines(help)) {
        if (line.size() >= 5 && line.compare(0, 3, "  -") == 0 && isWordCharacter(line[3]) && line[3] != '-' &&
            line[4] == ',') {
            found.insert(line.substr(2, 2));
        }
    }
    return found;
}

// Whether a section has an entry line (.B, .BR, .BI) that begins with `name`.
bool hasEntry(const std::string& section, const std::string& name)
{
    for (const auto& line : lines(section)) {
        for (const char* macro : {".B ", ".BR ", ".BI "}) {
            if (line.rfind(macro, 0) != 0) continue;
            std::string rest = line.substr(std::string(macro).size());
            if (!rest.empty() && rest[0] == '"') rest.erase(0, 1);
            if (rest.rfind(name, 0) == 0 && (rest.size() == name.size() || !isWordCharacter(rest[name.size()]))) {
                return true;
            }
        }
    }
    return false;
}

TEST(ManualPageTest, DocumentsEveryCommandAndEveryOptionTheHelpLists)
{
    const std::string page = manualPageText();
    const std::string commandSection = manualPageSection(page, "COMMANDS");
    const std::string optionSection = manualPageSection(page, "OPTIONS");
    ASSERT_NE(commandSection, "");
    ASSERT_NE(optionSection, "");
    const auto top = runTool({"--help"});
    ASSERT_EQ(top.status, 0) << top.err;
    const auto commands = subcommands(top.out);
    ASSERT_FALSE(commands.empty()) << top.out;

    std::map<std::string, std::string> helps = {{"vorlanix-host --help", top.out}};
    for (const auto& command : commands) {
        EXPECT_TRUE(hasEntry(commandSection, command)) << "command " << command << " has no entry in the manual page";
        const auto help = runTool({command, "--help"});
        ASSERT_EQ(help.status, 0) << command << ": " << help.err;
        helps["vorlanix-host " + command + " --help"] = help.out;
    }
    std::size_t checked = 0;
    for (const auto& [source, help] : helps) {
        for (const auto& option : options(help)) {
            EXPECT_TRUE(mentions(optionSection, option))
                << option << " (from " << source << ") is not in the OPTIONS of the manual page";
            ++checked;
        }
    }
    EXPECT_GT(checked, 10u);  // the help texts were read at all
}

TEST(ManualPageTest, TheCheckFindsAnOptionTheHelpListsButThePageLacks)
{
    const std::string help = "Options:\n  -h,--help   Print\n  -n,--no-clobber  keep\n  --frobnicate X  see --help\n";
    EXPECT_EQ(options(help), (std::set<std::string>{"--help", "--no-clobber", "--frobnicate", "-h", "-n"}));
    const std::string page = manualPageSection(manualPageText(), "OPTIONS");
    EXPECT_FALSE(mentions(page, "--frobnicate"));
    EXPECT_FALSE(mentions(page, "--gai"));  // a prefix of a documented option is not documented
    EXPECT_TRUE(mentions(page, "--gain"));
    EXPECT_TRUE(mentions(page, "-o"));
}

}  // namespace
}  // namespace vorlanix::cli
