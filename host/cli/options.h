// The command line of a subcommand: exit codes, usage errors, and options
// parsed against a table of the options the subcommand knows.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Exit codes, listed in the help text and in docs/octobass-command.md.
constexpr int kExitSuccess = 0;
constexpr int kExitRenderFailure = 1;  // rendering or writing the audio file failed
constexpr int kExitUsage = 2;
constexpr int kExitPatternError = 3;
constexpr int kExitModuleError = 4;
constexpr int kExitSignalBase = 128;  // plus the signal number: 130 SIGINT, 143 SIGTERM

// A command line that cannot be acted on; carries the help to point at.
class UsageError : public std::runtime_error {
public:
    UsageError(const std::string& message, std::string command)
        : std::runtime_error(message), command(std::move(command)) {}
    std::string command;  // "octobass" or "octobass render" and so on
};

// Options and positional arguments of one subcommand, parsed against the
// options it knows: each with or without a value.
struct ParsedArguments {
    std::map<std::string, std::string> values;  // by long name; flags map to ""
    std::vector<std::string> positional;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
};

struct OptionSpec {
    std::string longName;  // without the leading dashes
    char shortName;        // 0 for none
    bool takesValue;
    // A flag that may carry a number: --name=VALUE, or the next argument when
    // that is a whole number ("-3", "0.5"); "" when it carries none.
    bool optionalNumber = false;
};

ParsedArguments ParseArguments(const std::vector<std::string>& args,
                               const std::vector<OptionSpec>& optionTable, const std::string& command);

// The name among candidates nearest to word (by edit distance), when it is
// near enough to be a slip of the keyboard; empty otherwise.
std::string NearestName(const std::string& word, const std::vector<std::string>& candidates);

// The module named by --module, else the default one.
std::string ModulePath(const ParsedArguments& args);

// Flushes standard output, remembering why it first failed: a report that
// does not reach its reader makes the command fail at exit.
void FlushStandardOutput();
// Flushes once more; 0 when everything printed on standard output went out,
// else the errno of the first failure (EIO when none was given).
int StandardOutputError();
