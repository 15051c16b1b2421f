/*
 * Parses one subcommand's arguments against its table of known options. Any help argument ends
 * parsing at once. Otherwise CheckShape rejects malformed command lines with the tool's own
 * messages, and CLI11 then parses into list-backed storage. Each option that was given is copied
 * into a name-to-value map, which Has and Value read after construction. AnswersHelp lets a
 * command print its help and stop when it was asked for.
 */
#include "tools/qelmor/Arguments.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <list>
#include <vector>

#include "text/TextRules.h"

namespace qelmor::tool {
namespace {

// Searches for the exact name, dashes included. The pointer it returns points into `known`, so it
// is valid for as long as the caller's table is.
const OptionInfo* FindOption(std::span<const OptionInfo> known, std::string_view name) {
    const auto found = std::find_if(known.begin(), known.end(),
                                    [&](const OptionInfo& option) { return option.name == name; });
    return found == known.end() ? nullptr : &*found;
}

bool IsHelp(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

// " (did you mean --client?)" for an option one or two letters off.
std::string Suggestion(std::span<const OptionInfo> known, std::string_view typed) {
    NearestName nearest(typed);
    for (const OptionInfo& option : known)
        nearest.Offer(option.name);
    // When NearestName offers no candidate, the suggestion is empty and the error ends at the
    // option name.
    return nearest.Best().empty() ? std::string() : " (did you mean " + nearest.Best() + "?)";
}

// What CLI11 cannot say in our words: an option twice, a value that is
// another option, a flag given a value. Checked before CLI11 parses.
void CheckShape(std::span<const std::string> args, std::span<const OptionInfo> known) {
    std::vector<std::string_view> seen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Every argument reaching this point must start with "--", because a value is skipped by
        // the ++i below; a stray word or "-x" is neither an option nor a value.
        if (!arg.starts_with("--")) throw UsageError("unexpected argument \"" + arg + "\"");
        const size_t equals = arg.find('=');
        // Without '=', npos keeps the whole argument, so "--ini" and "--ini=a.ini" both look up
        // "--ini".
        const std::string name = arg.substr(0, equals);
        const OptionInfo* option = FindOption(known, name);
        if (option == nullptr) throw UsageError("unknown option " + name + Suggestion(known, name));
        // `seen` holds the table's own names, so "--ini a --ini=b" is caught whichever form each
        // use takes.
        if (std::find(seen.begin(), seen.end(), option->name) != seen.end())
            throw UsageError(name + " is given twice");
        seen.push_back(option->name);
        if (equals != std::string::npos) {
            if (!option->takesValue) throw UsageError(name + " takes no value");
        } else if (option->takesValue) {
            // "--client --at ..." is a forgotten value, not an address.
            const bool missing = i + 1 == args.size() ||
                                 (args[i + 1].starts_with("--") &&
                                  FindOption(known, args[i + 1].substr(0, args[i + 1].find('='))));
            // Only a following known option counts as a missing value: "--ini --json" fails, while
            // "--ini --other" takes "--other" as the value.
            if (missing) throw UsageError(name + " needs a value");
            // Skips the value so that the next pass does not read it as an option.
            ++i;
        }
    }
}

}  // namespace

Arguments::Arguments(std::span<const std::string> args, std::span<const OptionInfo> known) {
    // Help is checked before any other check, so "--bogus --help" prints help rather than an
    // error.
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return IsHelp(a); })) {
        help_ = true;
        return;
    }
    CheckShape(args, known);

    CLI::App app;
    // Called with no name, set_help_flag removes CLI11's own help flag; help was already handled
    // above.
    app.set_help_flag();
    std::list<std::string> values;  // stable addresses for CLI11 to fill
    std::list<bool> flags;
    std::vector<std::pair<std::string, CLI::Option*>> options;
    for (const OptionInfo& info : known) {
        const std::string name(info.name);
        CLI::Option* option = nullptr;
        if (info.takesValue) {
            option = app.add_option(name, values.emplace_back())->allow_extra_args(false);
        } else {
            // CheckShape has already refused "--flag=value" in the tool's words;
            // disable_flag_override keeps CLI11 from accepting it either.
            option = app.add_flag(name, flags.emplace_back())->disable_flag_override();
        }
        options.emplace_back(name, option);
    }
    // CLI11's vector overload of parse takes the arguments last-first and consumes them from the
    // back, hence the reversal.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        // Rethrown as UsageError, so callers handle every command-line fault the same way.
        throw UsageError(error.what());
    }
    // `values` holds one entry per value-taking option, in table order, so this iterator advances
    // only on those options to stay in step with `options`.
    auto value = values.begin();
    for (const auto& [name, option] : options) {
        const bool takesValue = FindOption(known, name)->takesValue;
        // Only options that were given go into values_; a flag is stored with an empty value so
        // that Has still reports it.
        if (option->count() > 0) values_.emplace(name, takesValue ? *value : std::string());
        if (takesValue) ++value;
    }
}

const std::string* Arguments::Value(std::string_view name) const {
    const auto found = values_.find(name);
    // The pointer refers into values_ and is valid while this Arguments lives.
    return found == values_.end() ? nullptr : &found->second;
}

bool AnswersHelp(const Arguments& arguments, std::string_view help) {
    if (!arguments.WantsHelp()) return false;
    // fwrite with the view's size prints the help exactly as given, with no need for a terminating
    // NUL.
    std::fwrite(help.data(), 1, help.size(), stdout);
    return true;
}

}  // namespace qelmor::tool
