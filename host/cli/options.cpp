// Parses a subcommand's options: long and short names, values inline or in
// the next argument, "--" ending the options.
#include "cli/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "engine/module_loader.h"

namespace {

int gStandardOutputError = 0;

// A plain decimal number such as "-3" or "0.5" (not "inf", not a file name).
bool IsNumber(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.+-") != std::string::npos) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

}  // namespace

ParsedArguments ParseArguments(const std::vector<std::string>& args,
                               const std::vector<OptionSpec>& optionTable, const std::string& command) {
    ParsedArguments parsed;
    auto findLong = [&](std::string_view name) -> const OptionSpec* {
        for (const OptionSpec& option : optionTable)
            if (option.longName == name) return &option;
        return nullptr;
    };
    auto findShort = [&](char name) -> const OptionSpec* {
        for (const OptionSpec& option : optionTable)
            if (option.shortName != 0 && option.shortName == name) return &option;
        return nullptr;
    };
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionSpec* option = nullptr;
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            const size_t equals = arg.find('=');
            option = findLong(
                std::string_view(arg).substr(2, equals == std::string::npos ? arg.npos : equals - 2));
            if (equals != std::string::npos) inlineValue = arg.substr(equals + 1);
        } else if (arg.size() >= 2) {
            option = findShort(arg[1]);
            if (arg.size() > 2) inlineValue = arg.substr(2);
        }
        if (option == nullptr) throw UsageError("unknown option '" + arg + "'", command);
        if (!option->takesValue) {
            if (option->optionalNumber) {
                if (!inlineValue && i + 1 < args.size() && IsNumber(args[i + 1])) inlineValue = args[++i];
                parsed.values[option->longName] = inlineValue.value_or("");
                continue;
            }
            if (inlineValue) throw UsageError("option '" + arg + "' takes no value", command);
            parsed.values[option->longName] = "";
            continue;
        }
        if (!inlineValue) {
            if (i + 1 == args.size()) throw UsageError("option '" + arg + "' needs a value", command);
            inlineValue = args[++i];
        }
        parsed.values[option->longName] = *inlineValue;
    }
    return parsed;
}

std::string ModulePath(const ParsedArguments& args) {
    return args.Has("module") ? args.values.at("module") : DefaultModulePath();
}

void FlushStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0 && gStandardOutputError == 0)
        gStandardOutputError = errno != 0 ? errno : EIO;
}

int StandardOutputError() {
    FlushStandardOutput();
    if (gStandardOutputError == 0 && std::ferror(stdout)) gStandardOutputError = EIO;
    return gStandardOutputError;
}
