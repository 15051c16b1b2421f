/*
 * Turns the command line into ServeOptions. CLI11 fills the options and raw texts, and
 * ParseServeOptions then checks and converts those texts in order, stopping at the first problem
 * and returning it as a message instead of throwing. Listen addresses must be numeric, with IPv6
 * in brackets. Server names go through CanonicalServerName and proxies through ParseAddressPrefix.
 * Describe is the one description of the options, used both for parsing and by UsageText for the
 * help page, so the two list the same options.
 */
#include "hosts/serve/ServeOptions.h"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "hosts/serve/Metrics.h"
#include "hosts/serve/RequestRules.h"
#include "text/TextRules.h"

namespace qelmor::serve {
namespace {

constexpr int kMaxThreads = 1024;

// from_chars must consume the whole text, so "80x", "" and "+80" are refused. The value must then
// lie between low and high inclusive.
std::optional<int> ParseNumber(std::string_view text, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

// "ADDR:PORT", "[V6ADDR]:PORT" for `option`, whose example port is
// `port`. The address is required: a server that guards files should not
// end up on every interface by accident.
std::string ParseListen(std::string_view text, ListenAddress& listen, std::string_view option,
                        std::string_view example) {
    const std::string name(option);
    // The last colon splits off the port, so the colons inside "[::1]:8080" stay in the address.
    // ":8080", with no address before the colon, is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return name + " wants ADDR:PORT, for instance 127.0.0.1:" + std::string(example);
    }
    const std::string_view address = text.substr(0, colon);
    const auto port = ParseNumber(text.substr(colon + 1), 0, 65535);
    if (!port) return name + ": the port must be a number from 0 to 65535";
    // The address is not empty here, since the colon lies past index 0. Unbracketed text with a
    // colon, such as "::1:8080", is refused rather than split at its last colon.
    const bool bracketed = address.front() == '[' && address.back() == ']';
    if (!bracketed && address.find(':') != std::string_view::npos) {
        return name + ": write an IPv6 address in brackets, for instance [::1]:" +
               std::string(example);
    }
    // Only hex digits, dots, colons and brackets pass, so a name such as "localhost" is refused
    // here.
    for (char c : address) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                             (c >= 'A' && c <= 'F') || c == '.' || c == ':' || c == '[' || c == ']';
        if (!allowed) return name + ": the address must be numeric, for instance 127.0.0.1";
    }
    listen.address = std::string(address);
    listen.port = *port;
    return {};
}

// The option a mistyped one most likely meant, when one is close.
std::string Suggestion(const CLI::App& app, std::string_view typed) {
    if (const size_t equals = typed.find('='); equals != std::string_view::npos)
        typed = typed.substr(0, equals);
    NearestName nearest(typed);
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames())
            nearest.Offer("--" + name);
    }
    return nearest.Best();
}

// The address in binary, v4 or v6 (bracketed); false for neither.
struct NumericAddress {
    int family = 0;
    // Zero-filled, so a v4 address leaves the last twelve bytes at zero, and IsWildcard can check
    // all sixteen for either family.
    unsigned char bytes[16] = {};
};

bool ReadNumeric(std::string_view text, NumericAddress& address) {
    // Bracketed text is read as IPv6 without its brackets; anything else is tried as dotted IPv4
    // only. inet_pton returns 1 only on success.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        address.family = AF_INET6;
        return inet_pton(AF_INET6, std::string(text.substr(1, text.size() - 2)).c_str(),
                         address.bytes) == 1;
    }
    address.family = AF_INET;
    return inet_pton(AF_INET, std::string(text).c_str(), address.bytes) == 1;
}

bool IsWildcard(const NumericAddress& address) {
    return std::all_of(std::begin(address.bytes), std::end(address.bytes),
                       [](unsigned char byte) { return byte == 0; });
}

// Raw texts that CLI11 fills for the options that need checking or converting after the parse.
struct Texts {
    std::string metricsListen;
    std::vector<std::string> listen;
    std::vector<std::string> serverNames;
    std::vector<std::string> trustedProxies;
};

// Every value of a repeatable option as `read` takes it (an optional); the
// error names the first it cannot take.
template <typename Read, typename Value>
std::string ReadEach(const std::vector<std::string>& texts, Read read, std::vector<Value>& values,
                     std::string_view option, std::string_view problem) {
    for (const std::string& text : texts) {
        // `read` returns an optional. For --server-name "a:80" the message begins: --server-name:
        // "a:80" is not a host name. Values read before the failing one stay in `values`.
        auto value = read(text);
        if (!value) return std::string(option) + ": \"" + text + "\" " + std::string(problem);
        values.push_back(std::move(*value));
    }
    return {};
}

// An option given once for every value, each one kept.
void AddRepeatable(CLI::App& app, const char* name, std::vector<std::string>& values,
                   const std::string& help, const char* typeName) {
    // take_all keeps every occurrence's value instead of the last one. allow_extra_args(false)
    // limits each occurrence to one value, so in "--listen a b" the "b" is left as an extra
    // argument.
    app.add_option(name, values, help)->type_name(typeName)->take_all()->allow_extra_args(false);
}

// CLI11 writes parsed values through references to fields of `options` and `texts`, so both must
// outlive the parse.
void Describe(CLI::App& app, ServeOptions& options, Texts& texts) {
    app.set_help_flag();  // ours below, so that --help needs no --root
    // A later value of a single option replaces an earlier one, so that a
    // wrapper can append to a command line.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-h,--help", options.help, "this text");
    app.add_flag("--version", options.version, "the version, and nothing else");
    app.add_option("--root", options.root, "document root (required)")->type_name("DIR");
    AddRepeatable(app, "--listen", texts.listen,
                  "address to listen on, repeatable (default 127.0.0.1:8080; port 0 picks a "
                  "free one; IPv6 as [::1]:8080 or [::]:8080)",
                  "ADDR:PORT");
    app.add_option("--metrics-listen", texts.metricsListen,
                   "answer GET /metrics with the counts in the Prometheus text format on this "
                   "address, apart from every --listen one (off by default; for instance "
                   "127.0.0.1:9101)")
        ->type_name("ADDR:PORT");
    app.add_option("--filter", options.filter,
                   "the filter library (default: qelmor.so beside this program); it reads "
                   "KAVRO.ini from its own folder")
        ->type_name("PATH");
    AddRepeatable(app, "--server-name", texts.serverNames,
                  "answer only requests for host NAME (repeatable); others get 421. Without it "
                  "every host is answered, and with DomainName set the filter examines that "
                  "host alone",
                  "NAME");
    AddRepeatable(app, "--trusted-proxy", texts.trustedProxies,
                  "a proxy in front, by address or prefix (repeatable; 10.0.0.0/8, ::1): "
                  "from it the client is the last address of X-Forwarded-For, which the "
                  "filter sees as REMOTE_ADDR and the access log shows; from any other peer "
                  "the header is ignored",
                  "CIDR");
    app.add_flag("--allow-default-config", options.allowDefaultConfig,
                 "start even when the filter's KAVRO.ini is missing, so that the filter runs "
                 "on its defaults");
    app.add_option("--threads", options.threads,
                   "event loops, one thread each, 1 to 1024 (default: one per core, here " +
                       std::to_string(LoopsPerCore()) + "); each serves any number of connections")
        ->type_name("N");
    app.add_option("--max-connections", options.maxConnections,
                   "connections open at once; at the cap new ones wait in the listen queue "
                   "(default: what the open-file limit holds, two descriptors a download)")
        ->type_name("N");
    app.add_option("--send-timeout", options.sendTimeoutSeconds,
                   "seconds a response waits for its client to take more of it before the "
                   "connection is closed (default 60)")
        ->type_name("SECONDS");
    app.add_option("--access-log", options.accessLog,
                   "append the access log to FILE (reopened on SIGUSR1) instead of standard "
                   "output")
        ->type_name("FILE");
    app.add_flag("--quiet", options.quiet, "no access log");
    app.add_option("--request-timeout", options.requestTimeoutSeconds,
                   "seconds a client has to send a request head, and a kept-alive connection "
                   "may stay idle (default 10)")
        ->type_name("SECONDS");
    app.add_option("--drain-timeout", options.drainSeconds,
                   "seconds a stop waits for responses in flight (default 10)")
        ->type_name("SECONDS");
}

// CLI11 writes the description above the usage line; a reader of --help
// looks for the usage line first, as every other program puts it.
class UsageFirst : public CLI::Formatter {
  public:
    std::string make_description(const CLI::App*) const override { return {}; }
    // The usage line comes first and the description follows it after a newline. make_description
    // is emptied so the description is not printed twice.
    std::string make_usage(const CLI::App* app, std::string name) const override {
        return CLI::Formatter::make_usage(app, std::move(name)) + "\n" +
               CLI::Formatter::make_description(app);
    }
};

}  // namespace

bool SameEndpoint(const ListenAddress& a, const ListenAddress& b) {
    // Port 0 picks a free port each time it is bound, so two such endpoints never collide.
    // Endpoints on different ports never collide either.
    if (a.port == 0 || a.port != b.port) return false;
    NumericAddress first, second;
    // Text that neither address family can read is compared as written.
    if (!ReadNumeric(a.address, first) || !ReadNumeric(b.address, second)) {
        return a.address == b.address;
    }
    if (first.family != second.family) return false;
    return IsWildcard(first) || IsWildcard(second) ||
           std::equal(std::begin(first.bytes), std::end(first.bytes), std::begin(second.bytes));
}

int LoopsPerCore() {
    // hardware_concurrency may report 0 when the count is unknown. The clamp turns that into 1 and
    // caps large machines at kMaxThreads.
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(kMaxThreads)));
}

ParsedOptions ParseServeOptions(const std::vector<std::string>& arguments) {
    ParsedOptions parsed;
    ServeOptions& options = parsed.options;
    CLI::App app;
    Texts texts;
    Describe(app, options, texts);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ExtrasError&) {
        // Only the first leftover argument is reported, because the loop breaks after it. A
        // leading '-' makes it an unknown option, and either kind may carry a suggestion.
        for (const std::string& extra : app.remaining()) {
            parsed.error = (extra.starts_with("-") ? "unknown option " : "unexpected argument ") +
                           extra;
            if (const std::string near = Suggestion(app, extra); !near.empty())
                parsed.error += " (did you mean " + near + "?)";
            break;
        }
        return parsed;
    } catch (const CLI::ParseError& error) {
        parsed.error = error.what();
        return parsed;
    }
    // Help and version skip every check below, so they need neither --root nor a valid address.
    if (options.help || options.version) return parsed;

    for (const std::string& text : texts.listen) {
        ListenAddress listen;
        parsed.error = ParseListen(text, listen, "--listen", "8080");
        if (!parsed.error.empty()) return parsed;
        options.listen.push_back(listen);
    }
    // Without any --listen, one default-constructed address is used.
    if (options.listen.empty()) options.listen.emplace_back();
    // count tells whether the option was given at all, apart from what its text holds.
    if (app.count("--metrics-listen") > 0) {
        if (!kCounting) {
            parsed.error =
                "--metrics-listen: this qelmor-serve was built without counting "
                "(QELMOR_COUNTING=OFF), so it has no metrics to serve";
            return parsed;
        }
        ListenAddress metrics;
        parsed.error = ParseListen(texts.metricsListen, metrics, "--metrics-listen", "9101");
        if (!parsed.error.empty()) return parsed;
        // The metrics endpoint must differ from every public endpoint under SameEndpoint's rules,
        // wildcards included.
        for (const ListenAddress& listen : options.listen) {
            if (!SameEndpoint(metrics, listen)) continue;
            parsed.error = "--metrics-listen " + texts.metricsListen + " takes the port of --listen " +
                           listen.address + ":" + std::to_string(listen.port) +
                           ": the metrics need an address of their own, apart from the public "
                           "one";
            return parsed;
        }
        options.metricsListen = metrics;
    }
    // Server names are kept in canonical form, the same form in which AdmitRequest compares a
    // request's host.
    parsed.error = ReadEach(texts.serverNames, CanonicalServerName, options.serverNames,
                            "--server-name",
                            "is not a host name (give a name or an address, without a port)");
    if (!parsed.error.empty()) return parsed;
    parsed.error = ReadEach(texts.trustedProxies, ParseAddressPrefix, options.trustedProxies,
                            "--trusted-proxy",
                            "is not an address or prefix (for instance 10.0.0.0/8 or ::1)");
    if (!parsed.error.empty()) return parsed;
    // The remaining checks form one else-if chain, so only the first failing one is reported.
    // --max-connections is checked only when given, which leaves its default untouched, and
    // --filter is refused only when it is given empty, as in --filter="".
    if (options.root.empty()) {
        parsed.error = "--root DIR is required";
    } else if (options.threads < 1 || options.threads > kMaxThreads) {
        parsed.error = "--threads must be a number from 1 to " + std::to_string(kMaxThreads);
    } else if (options.requestTimeoutSeconds < 1 || options.drainSeconds < 0) {
        parsed.error = "--request-timeout must be at least 1, --drain-timeout at least 0";
    } else if (options.sendTimeoutSeconds < 1 ||
               (app.count("--max-connections") > 0 && options.maxConnections < 1)) {
        parsed.error = "--send-timeout and --max-connections must be at least 1";
    } else if (options.filter.empty() && app.count("--filter") > 0) {
        parsed.error = "--filter needs a library file";
    }
    return parsed;
}

std::string UsageText() {
    // A separate app carries the description and nothing is parsed. `options` and `texts` exist
    // only because Describe binds the options to them.
    CLI::App app("Serves the static files under DIR and asks an ISAPI filter library about\n"
                 "every request, the way IIS does: the filter sees the URL mapped to a file\n"
                 "under DIR and lets the request go on or ends it.\n\n"
                 "The access log has one line per request in the Combined Log Format with\n"
                 "the filter's decision as a last field (NEXT, FINISHED:wrote=N,\n"
                 "FINISHED:path=P; - when it did not run). SIGHUP registers the filter\n"
                 "again, so that it reads KAVRO.ini anew; SIGUSR1 reopens the access log;\n"
                 "SIGTERM and SIGINT stop once the responses in flight are sent.",
                 "qelmor-serve");
    app.formatter(std::make_shared<UsageFirst>());
    ServeOptions options;
    Texts texts;
    Describe(app, options, texts);
    return app.help();
}

}  // namespace qelmor::serve
