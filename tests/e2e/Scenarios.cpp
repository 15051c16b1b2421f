/*
 * Builds the end-to-end test table: each scenario is one request to a site of a given kind, with
 * the response it must get, and sometimes a follow-up request. Scenarios() gathers the Video,
 * Clock, Probe, Bound and Signed groups once into a static vector. Layout() gives each site kind
 * its files, filter kind and filter configuration. Just before sending, Expand() turns the
 * placeholders {port}, {root}, {clock-token:...} and {link:...} into real values, using the host's
 * facts and one time point. DependsOnClock() reports which scenarios carry a clock token.
 */
#include "tests/e2e/Scenarios.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "tests/hosttest/HostHarness.h"
#include "tests/hosttest/VideoSite.h"
#include "tests/support/LinkSigner.h"

namespace qelmor::e2e {

using namespace qelmor::hosttest;

namespace {

// Each byte goes through unsigned char before std::toupper, because passing it a negative char is
// undefined. The copy is returned, so the token the other scenarios use stays lower case.
std::string Upper(std::string text) {
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// ClockToken hashes this key, and kClockIni names it as PubKey. If the two differ, no clock token
// will ever match.
constexpr const char* kClockKey = "clock-key";

// Layout hands this text to the Clock site as its filter configuration.
const char* const kClockIni =
    "[KAVRO]\n"
    "PubKey=clock-key\n"
    "EncryptMode=2\n"
    "MediaExt=.mp4\n"
    "PlayOnline=0\n"
    "Mediaaction=0\n"
    "ReasonHeader=1\n";

// The clip is served only to a valid token. Otherwise the notice is served in its place, so a
// scenario tells the two outcomes apart by comparing the whole body.
const std::string kClockClip = PatternBytes(20000, 7);
const std::string kClockNotice = PatternBytes(1500, 8);

// Expand replaces {port} with the host's port, so this referer names exactly the site under test.
// referer_from_another_port shows that a different port does not count as the same host.
const std::string kSameHost = "Referer: http://127.0.0.1:{port}/index.html";
const std::string kElsewhere = "Referer: http://elsewhere.test/page.html";
const std::string kPlayer = "User-Agent: NSPlayer/9.0";
const std::string kBrowser = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)";

// Whole, with its length, so the connection may stay (see Then).
Expectation Refused(const std::string& body) {
    // The body must match exactly, and the content-type and content-length headers must both be
    // present with these values.
    return {403,
            body,
            {{"content-type", "text/html"}, {"content-length", std::to_string(body.size())}}};
}

// Content-length is always checked. Content-type is checked only when a type is given, because the
// default empty string adds no header to the expectation.
Expectation Served(const std::string& body, const std::string& type = {}) {
    Expectation expect{200, body, {{"content-length", std::to_string(body.size())}}};
    if (!type.empty()) expect.headers.emplace_back("content-type", type);
    return expect;
}

// A body of nullopt leaves the body unchecked, so only the status code is compared.
Expectation Status(long status) {
    return {status, std::nullopt};
}

// Nothing of the file may come back, whatever the refusal looks like.
Expectation Withheld(const std::string& content) {
    // The kWithheld status is used in place of a fixed code. The real check is `absent`: the
    // response must not contain `content` anywhere.
    Expectation expect{kWithheld, std::nullopt};
    expect.absent = content;
    return expect;
}

// The bytes in `raw` carry their own request line and headers. This lets a scenario send forms a
// normal client would not, such as HTTP/1.0, HTTP/0.9 or two Host headers.
Scenario Raw(std::string name, SiteKind site, std::string bytes, Expectation expect) {
    Scenario scenario{std::move(name), site, "GET", "", {}, false, std::move(expect)};
    scenario.raw = std::move(bytes);
    return scenario;
}

// The fields are set in declaration order: name, site, method, target, headers, pathAsIs (false),
// expectation.
Scenario Get(std::string name, SiteKind site, std::string target, std::vector<std::string> headers,
             Expectation expect) {
    return {std::move(name), site, "GET", std::move(target), std::move(headers), false, expect};
}

// A refusal and the reason the filter gives for it.
Scenario Because(std::string reason, Scenario scenario) {
    scenario.reason = std::move(reason);
    return scenario;
}

// Followed by a GET of `target`, which must get `body`, on the same
// connection when `sameConnection`.
Scenario Then(std::string target, std::string body, bool sameConnection, Scenario scenario) {
    // The follow-up runs after the main exchange has been checked. With sameConnection true, the
    // refusal must have left the connection open for it.
    scenario.then = FollowUp{std::move(target), std::move(body), sameConnection};
    return scenario;
}

// Only the method changes; the target, headers and expectation stay as given. HEAD scenarios
// therefore expect an empty body but a content-length for the full file.
Scenario WithMethod(std::string method, Scenario scenario) {
    scenario.method = std::move(method);
    return scenario;
}

// Sent as written: "/../" is not resolved by the client.
Scenario AsWritten(Scenario scenario) {
    // Without this flag, the client would resolve "/../" or "/%2e%2e/" itself before sending, and
    // the server's path check would never be exercised.
    scenario.pathAsIs = true;
    return scenario;
}

// The table is laid out by hand, one exchange to a few lines.
// clang-format off
std::vector<Scenario> VideoScenarios() {
    const auto video = SiteKind::Video;
    const std::string token = VideoToken("127.0.0.1");
    const std::string clip = "/media/clip.mp4";
    const std::string size = std::to_string(kVideoClip.size());
    // Content-range for a suffix range of the last 17 bytes. For a 20000-byte clip this gives
    // "19983-19999/20000", so bytes=-17 must return exactly kVideoClip.substr(19983).
    const std::string tail = std::to_string(kVideoClip.size() - 17) + "-" +
                             std::to_string(kVideoClip.size() - 1) + "/" + size;
    // The query limit is 200 bytes: 200 q's are served and 201 are refused with kLengthMessage.
    // Two bad characters, one percent-encoded and one raw, are refused, while a single "<" alone
    // passes. A token is looked for only in the query, never in a cookie. A media request diverted
    // to a notice gets 404 when no notice clip exists for its extension (.flv here).
    return {
        Get("page_of_the_site", video, "/index.html", {}, Served(kVideoPage, "text/html")),
        Get("directory_serves_its_index", video, "/", {}, Served(kVideoPage)),
        Get("style_sheet_for_a_page_of_the_site", video, "/style.css", {kSameHost},
            Served(kVideoStyle, "text/css")),
        Because("foreign-referer", Get("hotlinked_style_sheet", video, "/style.css", {kElsewhere}, Refused(kVideoBlockPage))),
        Because("foreign-referer", Get("style_sheet_without_referer", video, "/style.css", {}, Refused(kVideoBlockPage))),
        // A hotlink flood costs a response per request, not a handshake.
        Because("foreign-referer", Then("/index.html", kVideoPage, true,
            Get("refusal_keeps_the_connection", video, "/style.css", {kElsewhere}, Refused(kVideoBlockPage)))),
        // A client of HTTP/1.0 that did not ask to keep it loses it after a refusal too.
        Because("foreign-referer", Raw("refusal_over_http10_closes", video,
            "GET /style.css HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n" + kElsewhere + "\r\n\r\n",
            {403, kVideoBlockPage})),
        Because("foreign-referer", Get("referer_from_another_port", video, "/style.css",
            {"Referer: http://127.0.0.1:1/index.html"}, Refused(kVideoBlockPage))),
        Because("token-missing", Get("download_without_token", video, "/files/guide.zip", {kSameHost},
            Refused(kVideoBlockPage))),
        Because("token-invalid", Get("download_with_a_wrong_token", video,
            "/files/guide.zip?kavro=" + std::string(32, '0'), {}, Refused(kVideoBlockPage))),
        Get("download_with_its_token", video, "/files/guide.zip?kavro=" + token, {},
            Served(kVideoGuide)),
        Because("super-class", Get("super_class_file", video, "/data.mdb", {kSameHost}, Refused(kVideoBlockPage))),
        Get("media_with_token_and_player", video, clip + "?kavro=" + token, {kPlayer},
            Served(kVideoClip, "video/mp4")),
        Get("media_token_in_capitals", video, clip + "?KAVRO=" + Upper(token), {kPlayer},
            Served(kVideoClip)),
        Get("media_token_among_parameters", video, clip + "?a=1&kavro=" + token + "&b=2",
            {kPlayer}, Served(kVideoClip)),
        Get("media_range", video, clip + "?kavro=" + token, {kPlayer, "Range: bytes=1000-1999"},
            {206, kVideoClip.substr(1000, 1000), {{"content-range", "bytes 1000-1999/" + size}}}),
        Get("media_suffix_range", video, clip + "?kavro=" + token, {kPlayer, "Range: bytes=-17"},
            {206, kVideoClip.substr(kVideoClip.size() - 17), {{"content-range", "bytes " + tail}}}),
        Get("media_range_beyond_the_end", video, clip + "?kavro=" + token,
            {kPlayer, "Range: bytes=999999-"},
            {416, std::nullopt, {{"content-range", "bytes */" + size}}}),
        Because("not-player-agent", Then("/index.html", kVideoPage, true,
            Get("media_for_a_browser_is_diverted", video, clip + "?kavro=" + token, {kBrowser},
            Served(kVideoNotice, "video/mp4")))),
        Because("token-invalid", Get("media_token_of_another_address", video, clip + "?kavro=" + VideoToken("10.1.2.3"),
            {kPlayer}, Served(kVideoNotice))),
        Because("token-missing", Get("media_without_token", video, clip, {kPlayer}, Served(kVideoNotice))),
        Because("token-missing", Get("media_token_in_the_cookie_only", video, clip, {kPlayer, "Cookie: kavro=" + token},
            Served(kVideoNotice))),
        Because("token-missing", Get("diverted_without_a_notice_clip", video, "/media/other.flv", {kPlayer}, Status(404))),
        WithMethod("HEAD", Get("head_of_media", video, clip + "?kavro=" + token, {kPlayer},
                               {200, "", {{"content-length", size}}})),
        Because("foreign-referer", WithMethod("HEAD", Get("head_of_a_refused_style_sheet", video, "/style.css", {kElsewhere},
                               {403, "", {{"content-length", std::to_string(kVideoBlockPage.size())}}}))),
        Get("query_at_the_length_limit", video, "/index.html?" + std::string(200, 'q'), {},
            Served(kVideoPage)),
        Because("query-too-long", Get("query_over_the_length_limit", video, "/index.html?" + std::string(201, 'q'), {},
            Refused(kLengthMessage))),
        Because("query-too-long", Get("query_of_ten_thousand_bytes", video, "/index.html?" + std::string(10000, 'q'), {},
            Refused(kLengthMessage))),
        Because("query-bad-text", Get("bad_characters_in_the_query", video, "/index.html?x=%3C%3E&y=<>", {},
            Refused(kCharacterMessage))),
        Get("one_bad_character_alone", video, "/index.html?x=<", {}, Served(kVideoPage)),
        Get("missing_file", video, "/nothing.html", {}, Status(404)),
        WithMethod("POST", Get("post_to_a_page", video, "/index.html", {}, Status(405))),
        AsWritten(Get("traversal_with_dots", video, "/../index.html", {}, Status(400))),
        AsWritten(Get("traversal_with_encoded_dots", video, "/%2e%2e/index.html", {},
                      Status(400))),
        Raw("directory_redirect_stays_on_the_site", video,
            "GET //elsewhere.test/..%2fmedia HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Connection: close\r\n\r\n",
            {301, std::nullopt, {}, std::nullopt, "/media/"}),
    };
}

// The bound site's configuration sets this as its DomainName, and Layout passes it as the site's
// host name.
constexpr const char* kBoundName = "www.example.test";
// The contents of data.mdb on the bound site. Withheld and the 400 expectations check that these
// words never appear in a response.
const std::string kBoundSecret = "the bound site's database, never served";

// The site bound to one host name: the filter examines that name only, so
// every way of reaching the site under another spelling of it must still be
// examined, and every other name must reach nothing.
std::vector<Scenario> BoundScenarios() {
    const auto bound = SiteKind::Bound;
    // Every bound scenario sends this Host header, or a variant of it, because the filter examines
    // only requests under this name.
    const std::string host = std::string("Host: ") + kBoundName;
    const std::string secret = "/data.mdb";
    // Ends the header block with a blank line, so each raw request is complete and the server
    // closes the connection after answering.
    const std::string close = "Connection: close\r\n\r\n";
    // Capitals, a trailing dot, an empty port, the real port, and a dot with a port must all still
    // reach the filter and be refused with 403. A suffix, an IP address, one letter or another
    // name must not yield the secret. With an absolute-form target, the host in the request line
    // decides, not the Host header. Two Host headers, or HTTP/1.1 without a Host header, get 400.
    return {
        Get("bound_page", bound, "/index.html", {host}, Served(kVideoPage)),
        Get("bound_super_file", bound, secret, {host}, Refused(kVideoBlockPage)),
        Get("bound_host_in_capitals", bound, secret, {"Host: WWW.Example.TEST"},
            Refused(kVideoBlockPage)),
        Get("bound_host_with_a_trailing_dot", bound, secret, {host + "."}, Refused(kVideoBlockPage)),
        Get("bound_host_with_an_empty_port", bound, secret, {host + ":"}, Refused(kVideoBlockPage)),
        Get("bound_host_with_its_port", bound, secret, {host + ":{port}"}, Refused(kVideoBlockPage)),
        Get("bound_host_with_a_dot_and_a_port", bound, secret, {host + ".:8080"},
            Refused(kVideoBlockPage)),
        Get("bound_other_host", bound, secret, {"Host: evil.test"}, Withheld(kBoundSecret)),
        Get("bound_address_as_host", bound, secret, {"Host: 127.0.0.1:{port}"},
            Withheld(kBoundSecret)),
        Get("bound_one_letter_host", bound, secret, {"Host: x"}, Withheld(kBoundSecret)),
        Get("bound_host_with_a_suffix", bound, secret, {host + ".evil.test"},
            Withheld(kBoundSecret)),
        Raw("bound_absolute_form_page", bound,
            "GET http://www.example.test/index.html HTTP/1.1\r\nHost: evil.test\r\n" + close,
            {200, kVideoPage}),
        Raw("bound_absolute_form_names_the_site", bound,
            "GET http://www.example.test/data.mdb HTTP/1.1\r\nHost: evil.test\r\n" + close,
            {403, kVideoBlockPage}),
        Raw("bound_absolute_form_names_another_host", bound,
            "GET http://evil.test/data.mdb HTTP/1.1\r\n" + host + "\r\n" + close,
            Withheld(kBoundSecret)),
        Raw("bound_two_host_headers", bound,
            "GET /data.mdb HTTP/1.1\r\nHost: evil.test\r\n" + host + "\r\n" + close,
            {400, std::nullopt, {}, kBoundSecret}),
        Raw("bound_http11_without_host", bound, "GET /data.mdb HTTP/1.1\r\n" + close,
            {400, std::nullopt, {}, kBoundSecret}),
        Raw("bound_http10_without_host", bound, "GET /data.mdb HTTP/1.0\r\n\r\n",
            Withheld(kBoundSecret)),
        Raw("bound_http09", bound, "GET /data.mdb\r\n", Withheld(kBoundSecret)),
    };
}

std::vector<Scenario> ClockScenarios() {
    const auto clock = SiteKind::Clock;
    // The token follows the "kavro=" parameter. ClockToken expands "{clock-token:M:ADDRESS}" to
    // the token for the minute M minutes from now and for ADDRESS.
    const std::string clip = "/media/clip.mp4?kavro=";
    return {
        Get("clock_token_of_this_minute", clock, clip + "{clock-token:0:127.0.0.1}", {},
            Served(kClockClip)),
        Because("token-expired", Get("clock_token_two_minutes_old", clock, clip + "{clock-token:-2:127.0.0.1}", {},
            Served(kClockNotice))),
        Because("token-invalid", Get("clock_token_of_another_address", clock, clip + "{clock-token:0:127.0.0.2}", {},
            Served(kClockNotice))),
    };
}
// The Signed sites: a film of a playlist and segments in media/film/, and
// another in media/other/.
const std::string kFilmPlaylist = "#EXTM3U\n#EXTINF:4,\nseg1.ts\n#EXTINF:4,\nseg2.ts\n";
// Layout serves this same content as both seg1.ts and seg2.ts, so either segment's body can be
// checked against it.
const std::string kFilmSegment = PatternBytes(30000, 11);
const std::string kOtherSegment = PatternBytes(20000, 12);
const std::string kFilmPage = "<html><body><video src=\"index.m3u8\"></video></body></html>\n";
// Served as media/poster.jpg, the .jpg file that SignedLinksIni lists under CommonExt.
const std::string kPoster = PatternBytes(3000, 5);

// The placeholder of a signed link (see Expand).
std::string Link(const std::string& key, const std::string& expires, const std::string& scope,
                 const std::string& client = "", const std::string& claimed = "") {
    // The claimed field is appended only when it is not empty, so most links have four fields. For
    // example, Link("k", "+3600", "/media/film/") gives "{link:k|+3600|/media/film/|}".
    return "{link:" + key + "|" + expires + "|" + scope + "|" + client +
           (claimed.empty() ? "" : "|" + claimed) + "}";
}

// A refusal of the Signed site: its block page, nothing of the file.
Expectation Blocked(const std::string& content) {
    // Only the status and the HTML content-type are fixed. The body is left open, and `absent`
    // makes sure that no part of the file leaks into it.
    Expectation expect{403, std::nullopt, {{"content-type", "text/html"}}};
    expect.absent = content;
    return expect;
}

// What a host hands the filter as the path asked for is what a link's scope
// is held against: decoded and normalised, whatever the file's class.
std::vector<Scenario> SignedScenarios() {
    const auto site = SiteKind::Signed;
    const std::string film = "/media/film/";
    const std::string segment = film + "seg1.ts?kavro=";
    // Valid for an hour from the moment of expansion, and scoped to the whole film folder, with no
    // client bound.
    const std::string link = Link(kLinkKey, "+3600", film);
    // A link scoped to a folder opens the files under it and the folder's own default document. A
    // link scoped to one file opens only that file. The retiring key is still accepted, but a key
    // of neither kind is not. The cookie site, set up with PassMode 0, takes the link from a
    // Cookie header and ignores it in the query.
    return {
        Get("signed_link_opens_the_playlist_of_its_folder", site, film + "index.m3u8?kavro=" + link, {},
            Served(kFilmPlaylist)),
        Get("signed_link_opens_a_segment_of_its_folder", site, segment + link, {}, Served(kFilmSegment)),
        Because("token-out-of-scope", Get("signed_link_for_another_folder", site,
            "/media/other/clip.ts?kavro=" + link, {}, Blocked(kOtherSegment))),
        Because("token-out-of-scope", Get("signed_link_for_one_file_opens_no_other", site,
            segment + Link(kLinkKey, "+3600", film + "index.m3u8"), {}, Blocked(kFilmSegment))),
        // The folder asked for, not the default document that answers it.
        Get("signed_link_for_a_folder_opens_its_default_document", site, film + "?kavro=" + link, {},
            Served(kFilmPage)),
        Because("token-out-of-scope", Get("signed_link_for_the_default_document_alone", site,
            film + "?kavro=" + Link(kLinkKey, "+3600", film + "index.html"), {}, Blocked(kFilmPage))),
        // Compared with the path as the host decoded and normalised it.
        AsWritten(Get("signed_link_for_an_encoded_path_with_doubled_slashes", site,
            "/media//%66ilm/./seg1.ts?kavro=" + link, {}, Served(kFilmSegment))),
        Because("token-out-of-scope", AsWritten(Get("signed_link_climbing_out_of_its_folder", site,
            film + "../other/clip.ts?kavro=" + link, {}, Blocked(kOtherSegment)))),
        Because("token-expired", Get("signed_link_expired", site,
            segment + Link(kLinkKey, "-3600", film), {}, Blocked(kFilmSegment))),
        Get("signed_link_of_the_retiring_key", site, segment + Link(kRetiringLinkKey, "+3600", film), {},
            Served(kFilmSegment)),
        Because("token-unknown-key", Get("signed_link_of_an_unknown_key", site,
            segment + Link(kStrangerLinkKey, "+3600", film), {}, Blocked(kFilmSegment))),
        Get("signed_link_bound_to_the_client_network", site,
            segment + Link(kLinkKey, "+3600", film, "127.0.0.0/8"), {}, Served(kFilmSegment)),
        Get("signed_link_bound_to_the_client_address", site,
            segment + Link(kLinkKey, "+3600", film, "127.0.0.1"), {}, Served(kFilmSegment)),
        Because("token-other-address", Get("signed_link_bound_to_another_network", site,
            segment + Link(kLinkKey, "+3600", film, "10.0.0.0/8"), {}, Blocked(kFilmSegment))),
        // An expired link made to claim a later expiry: the signature no
        // longer covers it.
        Because("token-invalid", Get("signed_link_with_a_forged_expiry", site,
            segment + Link(kLinkKey, "-3600", film, "", "+86400"), {}, Blocked(kFilmSegment))),
        Because("token-missing", Get("signed_link_missing", site, film + "index.m3u8", {},
            Blocked(kFilmPlaylist))),
        Get("signed_link_in_the_cookie", SiteKind::SignedCookie, film + "seg2.ts",
            {"Cookie: lang=en", "Cookie: kavro=" + link}, Served(kFilmSegment)),
        Because("token-missing", Get("signed_link_in_the_query_of_a_cookie_site", SiteKind::SignedCookie,
            film + "seg2.ts?kavro=" + link, {}, Blocked(kFilmSegment))),
        // The site takes pictures without a referer (AllowNoReferer) and
        // has a block page without the advertising frame (AdHost empty).
        Get("common_file_without_a_referer", site, "/media/poster.jpg", {}, Served(kPoster)),
        Because("foreign-referer", Get("common_file_with_a_foreign_referer", site, "/media/poster.jpg",
            {"Referer: http://elsewhere.test/page.html"}, [] {
                // This lambda is called at once, so that the expectation can be adjusted in place
                // inside the braced table.
                Expectation expect = Blocked(kPoster);
                expect.absent = "<iframe";
                return expect;
            }())),
    };
}
// clang-format on

const std::string kVariableReport =
    "PATH={root}/vars/a b.txt\n"
    "CB=4096\n"
    "SECURE=0\n"
    "HTTP_HOST=127.0.0.1:{port}\n"
    "HTTP_REFERER=http://elsewhere.test/\n"
    "REMOTE_ADDR=127.0.0.1\n"
    "QUERY_STRING=x=%41&y=2\n"
    "HTTP_COOKIE=a=1; b=2\n"
    "HTTP_USER_AGENT=Tester/1.0\n"
    "HTTP_X_MULTI=one, two\n"
    "HTTP_X_EMPTY=\n"
    "HTTP_ABSENT!1413\n"
    "REQUEST_METHOD=GET\n"
    "URL=/vars/a b.txt\n"
    "SERVER_PORT={port}\n"
    "HTTPS=off\n"
    "http_user_agent=Tester/1.0\n"
    "NO_SUCH_VARIABLE!1413\n"
    "SMALL HTTP_USER_AGENT ok=0 size=11 error=122\n"
    "NOBUFFER HTTP_USER_AGENT ok=0 size=11 error=122\n"
    "SMALL HTTP_ABSENT ok=0 size=2 error=1413\n";

// Declared here so that RepeatedHeadersReport can use it. It is defined further down, next to the
// other text helpers.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

// The report when Referer and User-Agent come twice: joined as IIS joins
// them, whether the name is asked for in capitals or not.
std::string RepeatedHeadersReport() {
    // Starts from the single-header report, then rewrites only the lines that change when Referer
    // and User-Agent each come twice.
    std::string report = kVariableReport;
    ReplaceAll(report, "HTTP_REFERER=http://elsewhere.test/\n",
               "HTTP_REFERER=http://elsewhere.test/, http://other.test/\n");
    // This pattern matches both the HTTP_USER_AGENT line and the lower-case http_user_agent line,
    // so both show the joined value.
    ReplaceAll(report, "=Tester/1.0\n", "=Tester/1.0, Other/2.0\n");
    // 11 and 22 are one more than the lengths of the 10-character "Tester/1.0" and the
    // 21-character "Tester/1.0, Other/2.0". The SMALL and NOBUFFER lines must report the joined
    // size.
    ReplaceAll(report, "HTTP_USER_AGENT ok=0 size=11 ", "HTTP_USER_AGENT ok=0 size=22 ");
    return report;
}

// clang-format off
std::vector<Scenario> ProbeScenarios() {
    const auto probe = SiteKind::Probe;
    // The Probe site runs the stub filter. Each path prefix here (/vars, /page, /close, /divert,
    // /escape, /header, /error) leads to a different response. The second scenario sends the same
    // headers in a shuffled order, so that the report checks how repeated headers are joined, not
    // only that they arrive. "X-Empty;" arrives as an empty value, as the HTTP_X_EMPTY= line
    // shows.
    return {
        Get("probe_server_variables", probe, "/vars/a%20b.txt?x=%41&y=2",
            {"Cookie: a=1", "Cookie: b=2", "X-Multi: one", "X-Multi: two", "X-Empty;",
             "Referer: http://elsewhere.test/", "User-Agent: Tester/1.0"},
            {403, kVariableReport, {{"content-type", "text/html"}}}),
        Get("probe_repeated_referer_and_user_agent", probe, "/vars/a%20b.txt?x=%41&y=2",
            {"Cookie: a=1", "X-Multi: one", "Referer: http://elsewhere.test/", "X-Multi: two",
             "User-Agent: Tester/1.0", "X-Empty;", "Referer: http://other.test/",
             "Cookie: b=2", "User-Agent: Other/2.0"},
            {403, RepeatedHeadersReport(), {{"content-type", "text/html"}}}),
        Then("/plain.txt", "plain", true, Get("probe_page_written_by_the_filter", probe, "/page/x.html", {},
            Refused("<p>refused by the stub</p>"))),
        // No answer to frame: the connection goes, as on IIS.
        Then("/plain.txt", "plain", false,
            Get("probe_finished_with_nothing_closes", probe, "/close/x.txt", {}, Status(0))),
        Get("probe_diverted_to_a_notice", probe, "/divert/film.wmv", {}, Served("notice clip")),
        Get("probe_diverted_to_an_absent_notice", probe, "/divert/film.flv", {}, Status(404)),
        Get("probe_diverted_through_host_memory", probe, "/divert-alloc/x.txt", {},
            Served("notice clip")),
        Get("probe_diverted_to_an_absolute_path", probe, "/divert-absolute/x.txt", {},
            Served("notice text")),
        Get("probe_diverted_out_of_the_root", probe, "/escape/x.txt", {}, Status(404)),
        Get("probe_next_with_a_replaced_path", probe, "/next-divert/x.txt", {},
            Served("notice text")),
        Get("probe_adds_a_response_header", probe, "/header/file.txt", {},
            {200, "with a header", {{"x-stub", "added"}}}),
        Get("probe_error_status", probe, "/error/x.txt", {}, Status(500)),
        Get("probe_lets_a_file_through", probe, "/plain.txt", {}, Served("plain")),
    };
}
// clang-format on

std::string ClockToken(const std::string& argument, std::chrono::system_clock::time_point now) {
    // "M:ADDRESS"
    const size_t colon = argument.find(':');
    const int minutes = std::atoi(argument.substr(0, colon).c_str());
    const std::string address = colon == std::string::npos ? "" : argument.substr(colon + 1);
    // Shifting `now` by the offset gives the date, hour and minute texts of that minute, so a
    // negative offset makes an old token.
    const ClockTexts texts = ClockTextsAt(now + std::chrono::minutes(minutes));
    // The MD5 hex digest of the key, address, date, hour and minute, joined with no separators in
    // this order.
    return Md5Hex(kClockKey + address + texts.date + texts.hour + texts.minute);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // Each search resumes after the inserted text. Replacing "a" with "aa" therefore finishes
    // instead of finding its own output again.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// "KEY|EXPIRES|SCOPE|CLIENT" or "KEY|EXPIRES|SCOPE|CLIENT|CLAIMED".
std::string SignedLinkFor(const std::string& argument, std::chrono::system_clock::time_point now) {
    std::vector<std::string> fields;
    // Splits on every '|'. The last field runs to the end, because substr with a length of npos -
    // start takes the rest of the string.
    for (size_t start = 0;;) {
        const size_t bar = argument.find('|', start);
        fields.push_back(argument.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    // Pads the result to five fields, so a four-field argument gets an empty CLAIMED field. For
    // example, "k|+3600|/media/film/|" splits to "k", "+3600", "/media/film/", "", "".
    fields.resize(5);
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // atoll reads the sign, so "+3600" gives an expiry one hour after `now` and "-3600" one hour
    // before it.
    const int64_t expires = seconds + std::atoll(fields[1].c_str());
    std::string link = testing::OracleSignedLink(fields[0], expires, fields[2], fields[3]);
    if (!fields[4].empty()) {
        // "1.<expires>.": the second field
        const std::string claimed = std::to_string(seconds + std::atoll(fields[4].c_str()));
        // Overwrites only the digits of the real expiry that follow "1.", leaving the signature as
        // it was. The signature then covers an expiry the link no longer states.
        link.replace(2, std::to_string(expires).size(), claimed);
    }
    return link;
}

constexpr std::string_view kClockPlaceholder = "{clock-token:";
constexpr std::string_view kLinkPlaceholder = "{link:";

// Each "PLACEHOLDER...}" in `text` made what `make` makes of what stands
// between the placeholder and the brace.
void ExpandEach(std::string& text, std::string_view placeholder,
                const std::function<std::string(const std::string&)>& make) {
    // Each search resumes at the end of the text just made, so a made value is never scanned again
    // for placeholders.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at)) {
        const size_t end = text.find('}', at);
        // A placeholder with no closing brace ends the expansion. It and everything after it are
        // left as written.
        if (end == std::string::npos) break;
        const size_t argumentAt = at + placeholder.size();
        const std::string made = make(text.substr(argumentAt, end - argumentAt));
        text.replace(at, end + 1 - at, made);
        at += made.size();
    }
}

}  // namespace

// PubKeyOld is written only when a second key is given. Both signed layouts give kRetiringLinkKey,
// and they differ only in passMode. The fixed lines set the common, advanced and media extensions
// that the Signed scenarios request: .jpg, .m3u8 and .html, and .ts.
std::string SignedLinksIni(const std::string& key, const std::string& oldKey, int passMode) {
    std::string ini = "[KAVRO]\nPubKey=" + key + "\n";
    if (!oldKey.empty()) ini += "PubKeyOld=" + oldKey + "\n";
    ini += "PassMode=" + std::to_string(passMode) + "\n";
    return ini +
           "SignedLinks=1\n"
           "CommonExt=.jpg\n"
           "AllowNoReferer=1\n"
           "AdHost=\n"
           "AdvancedExt=.m3u8.html\n"
           "AdvancedAction=1\n"
           "MediaExt=.ts\n"
           "PlayOnline=0\n"
           "Mediaaction=1\n"
           "Title=Signed links only\n"
           "Alert=Play it from our pages.\n"
           "ReasonHeader=1\n";
}

// Every layout is a function-local static, so each is built once on first use and then returned by
// reference.
const SiteLayout& Layout(SiteKind site) {
    // Refusals say why, so that the table checks each reason through the
    // response and the host's log.
    static const SiteLayout video{"video", VideoSiteFiles(), {}, FilterKind::Real,
                                  kVideoIni + "ReasonHeader=1\n"};
    static const SiteLayout clock{"clock",
                                  {{"media/clip.mp4", kClockClip}, {"KAVRO.mp4", kClockNotice}},
                                  {},
                                  FilterKind::Real,
                                  kClockIni};
    // The only layout with FilterKind::Stub and no configuration text. Its second map holds
    // outside.txt, apart from the site's own files.
    static const SiteLayout probe{"probe",
                                  {{"index.html", "home\n"},
                                   {"KAVRO.wmv", "notice clip"},
                                   {"notice.txt", "notice text"},
                                   {"plain.txt", "plain"},
                                   {"header/file.txt", "with a header"}},
                                  {{"outside.txt", "outside the root"}},
                                  FilterKind::Stub,
                                  std::nullopt};
    // Starts from the video site's files and configuration, adds DomainName, and places the secret
    // at data.mdb, which the bound scenarios request.
    static const SiteLayout bound = [] {
        SiteLayout layout{"bound", VideoSiteFiles(), {}, FilterKind::Real,
                          kVideoIni + "DomainName=" + kBoundName + "\n", kBoundName};
        layout.files["data.mdb"] = kBoundSecret;
        return layout;
    }();
    // Both signed layouts share this map, so the query-link and cookie-link sites serve identical
    // files.
    static const std::map<std::string, std::string> films = {
        {"media/film/index.m3u8", kFilmPlaylist}, {"media/film/index.html", kFilmPage},
        {"media/film/seg1.ts", kFilmSegment},     {"media/film/seg2.ts", kFilmSegment},
        {"media/other/clip.ts", kOtherSegment},   {"media/poster.jpg", kPoster},
    };
    static const SiteLayout signedSite{
        "signed", films, {}, FilterKind::Real, SignedLinksIni(kLinkKey, kRetiringLinkKey)};
    static const SiteLayout signedCookie{"signed-cookie",
                                         films,
                                         {},
                                         FilterKind::Real,
                                         SignedLinksIni(kLinkKey, kRetiringLinkKey, 0)};
    // Probe leaves the switch through break, and control then falls to the final return. Any value
    // not listed also gets the probe layout.
    switch (site) {
        case SiteKind::Signed:
            return signedSite;
        case SiteKind::SignedCookie:
            return signedCookie;
        case SiteKind::Bound:
            return bound;
        case SiteKind::Video:
            return video;
        case SiteKind::Clock:
            return clock;
        case SiteKind::Probe:
            break;
    }
    return probe;
}

const std::vector<Scenario>& Scenarios() {
    // Built once on first call. The order is Video, then Clock, Probe, Bound and Signed, with each
    // scenario moved out of the temporary vector its group returns.
    static const std::vector<Scenario> all = [] {
        std::vector<Scenario> scenarios = VideoScenarios();
        for (auto* more : {ClockScenarios, ProbeScenarios, BoundScenarios, SignedScenarios}) {
            for (Scenario& scenario : more())
                scenarios.push_back(std::move(scenario));
        }
        return scenarios;
    }();
    return all;
}

std::string Expand(const std::string& text, const HostFacts& facts,
                   std::chrono::system_clock::time_point now) {
    std::string expanded = text;
    // {port} and {root} go first. The clock and link placeholders are then expanded with the same
    // `now`, so every token in one text is made at one moment.
    ReplaceAll(expanded, "{port}", std::to_string(facts.port));
    ReplaceAll(expanded, "{root}", facts.root);
    ExpandEach(expanded, kClockPlaceholder,
               [&](const std::string& argument) { return ClockToken(argument, now); });
    ExpandEach(expanded, kLinkPlaceholder,
               [&](const std::string& argument) { return SignedLinkFor(argument, now); });
    return expanded;
}

// Only the target and headers are searched for a clock placeholder. The raw bytes and the
// expectation are not searched, and the Clock scenarios carry their tokens in the target.
bool DependsOnClock(const Scenario& scenario) {
    if (scenario.target.find(kClockPlaceholder) != std::string::npos) return true;
    for (const std::string& header : scenario.headers) {
        if (header.find(kClockPlaceholder) != std::string::npos) return true;
    }
    return false;
}

}  // namespace qelmor::e2e
