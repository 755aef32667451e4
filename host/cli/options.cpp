// Parses a subcommand's options: long and short names, values inline or in
// the next argument, "--" ending the options.
#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/module_loader.h"

namespace {

// The errno of the first failed flush of stdout, 0 while none has failed; later failures keep the
// first cause.
int gStandardOutputError = 0;

// A plain decimal number such as "-3" or "0.5" (not "inf", not a file name).
bool IsNumber(const std::string& text) {
    // Only digits, dots and signs may appear, which keeps out "inf", "nan" and "1e5". strtod must
    // then consume the whole text, so "-", "." and "1-2" are refused.
    if (text.empty() || text.find_first_not_of("0123456789.+-") != std::string::npos) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// Insertions, deletions, substitutions and swaps of neighbours, each 1.
size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b; row and
    // column 0 count pure deletions or insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two swapped neighbours cost 1 rather than 2: "redner" is 1 from "render".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// A long option as typed, without dashes or an inline value.
std::string LongName(const std::string& arg) {
    const size_t equals = arg.find('=');
    // "--ouput=x" gives "ouput"; without '=' everything after the dashes is taken.
    return arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
}

}  // namespace

std::string NearestName(const std::string& word, const std::vector<std::string>& candidates) {
    // Words of a few letters are near everything; only slips count.
    constexpr size_t kMaxWordLength = 64;
    if (word.empty() || word.size() > kMaxWordLength) return "";
    // Words of up to 4 letters allow one edit and longer words two: "plat" finds "plot", but a
    // 3-letter word two edits from every name finds nothing.
    const size_t allowed = word.size() <= 4 ? 1 : 2;
    std::string best;
    // Starting one past the allowance means only candidates within it can win. The strict
    // less-than keeps the earliest of equally near candidates in table order.
    size_t bestDistance = allowed + 1;
    for (const std::string& candidate : candidates) {
        const size_t distance = EditDistance(word, candidate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

// Walks the arguments once, left to right, filling values by long name and positional in order; a
// repeated option keeps its last value. Unknown options and missing or unwanted values throw
// UsageError naming command.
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
        // A lone "-" (standard input or output) and an empty argument are positional, as is
        // everything after "--".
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
        // Long form: the name ends at the first '=', and the rest, possibly empty, is the inline
        // value.
        if (arg.rfind("--", 0) == 0) {
            const size_t equals = arg.find('=');
            option = findLong(
                std::string_view(arg).substr(2, equals == std::string::npos ? arg.npos : equals - 2));
            if (equals != std::string::npos) inlineValue = arg.substr(equals + 1);
        } else if (arg.size() >= 2) {
            option = findShort(arg[1]);
            if (arg.size() > 2) inlineValue = arg.substr(2);
        }
        if (option == nullptr) {
            std::vector<std::string> names;
            for (const OptionSpec& known : optionTable) names.push_back(known.longName);
            // Suggestions are made only for long options, matched against the table's long names.
            const std::string nearest = arg.rfind("--", 0) == 0 ? NearestName(LongName(arg), names) : "";
            throw UsageError("unknown option '" + arg + "'" +
                                 (nearest.empty() ? "" : "; did you mean '--" + nearest + "'?"),
                             command);
        }
        if (!option->takesValue) {
            if (option->optionalNumber) {
                // A number-carrying flag takes the next argument only when it is a plain number,
                // so "--watch row" leaves row as a positional argument.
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
            // The next argument is taken as the value even when it starts with a dash, so -o -x
            // sets output to -x.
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
    // errno is cleared first so that a stale value is not blamed; a failed flush that sets no
    // errno is recorded as EIO.
    errno = 0;
    if (std::fflush(stdout) != 0 && gStandardOutputError == 0)
        gStandardOutputError = errno != 0 ? errno : EIO;
}

int StandardOutputError() {
    FlushStandardOutput();
    // ferror also catches a write that failed earlier inside stdio, even when this flush succeeds.
    if (gStandardOutputError == 0 && std::ferror(stdout)) gStandardOutputError = EIO;
    return gStandardOutputError;
}
