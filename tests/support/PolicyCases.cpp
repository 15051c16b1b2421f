/*
 * Holds the table of policy cases and the driver that checks a filter host against it. Each case
 * points at a CaseConfig: KAVRO.ini text plus the token mode and keys used to make its tokens. It
 * also gives the request fields, the expected outcome, the step that should decide, and exact
 * bytes or a reason where needed. BuildRequest turns a case into a FakeRequest, replacing brace
 * placeholders with host-made tokens or LinkSigner links. RunPolicyCase registers the
 * configuration and runs the case three times: plain, with ReasonHeader and with ReasonLog.
 * RunOnce checks status, path, written bytes, deciding step, the decision note and added headers.
 */
#include "tests/support/PolicyCases.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "isapi/DecisionNote.h"
#include "tests/support/LinkSigner.h"

namespace qelmor::testing {

// The exact bytes an O::LengthMessage case must write. CheckOutcome compares them whole, including
// the final byte, so a changed message fails every length case.
const char kExpectedLengthMessage[] =
    "\xb1\xbe\xd5\xbe\xbf\xaa\xc6\xf4\xc1\xcbURL\xb3\xa4\xb6\xc8\xb0\xb2\xc8\xab\xbc\xec\xb2\xe2"
    "\xb9\xa6\xc4\xdc\xa1\xa3\x20";
// The exact bytes an O::CharacterMessage case must write, compared whole in the same way as the
// length message.
const char kExpectedCharacterMessage[] =
    "\xb1\xbe\xd5\xbe\xbf\xaa\xc6\xf4\xc1\xcbURL\xd7\xd6\xb7\xfb\xb0\xb2\xc8\xab\xbc\xec\xb2\xe2"
    "\xb9\xa6\xc4\xdc\xa1\xa3\x20";

namespace {

// The site most cases run against.
const CaseConfig kSite{R"(; a guarded video site
[KAVRO]
DomainName=www.example.test
FriendDomain=www.friend.test
PubFile=public.rm
OpenSecurity=1
UrlLength=100
BadChar=<>
PubKey=secret
EncryptMode=2
CommonExt=.jpg.gif.css
AdvancedExt=.zip.rar
MediaExt=.rmvb.wmv
SuperExt=.exe.
Title=Stop
Alert=No hotlinks
RedirectUrl=http://www.example.test/
)",
                       2, "secret"};

// No DomainName, so the host gate lets any host through (host_any_when_domain_empty). These
// configs without PubKey carry mode 0 and a key only because Resolve needs them. None of their
// cases uses a brace placeholder, so no token is ever made from that key.
const CaseConfig kAnyHost{"[KAVRO]\nSuperExt=.exe\n", 0, "ruftal"};
const CaseConfig kDomainWithPort{"[KAVRO]\nDomainName=www.example.test:81\nSuperExt=.exe\n", 0,
                                 "ruftal"};
// A negative UrlLength refuses even an empty query (query_negative_limit_refuses_empty).
const CaseConfig kNegativeLength{"[KAVRO]\nOpenSecurity=1\nUrlLength=-1\n", 0, "ruftal"};
// OpenSecurity=0 turns both security checks off. A query of one apostrophe plus 50 padding bytes
// passes although UrlLength is 10 and BadChar lists the apostrophe.
const CaseConfig kSecurityOff{"[KAVRO]\nOpenSecurity=0\nUrlLength=10\nBadChar='\n", 0, "ruftal"};
// BadChar written inside double quotes. query_apostrophe_refused shows an apostrophe in the query
// is refused under it.
const CaseConfig kApostrophe{"[KAVRO]\nOpenSecurity=1\nBadChar=\"'\"\n", 0, "ruftal"};
// Each class has its Action set to 0, so a refusal rewrites the physical path instead of writing a
// page. The cases expect "KAVRO" followed by the extension as requested, case kept, e.g.
// "Setup.ExE" gives "KAVRO.ExE". The key here is also the one its token placeholders are made
// with.
const CaseConfig kDiverting{R"([KAVRO]
SuperExt=.exe
SuperAction=0
CommonExt=.jpg
CommonAction=0
AdvancedExt=.zip
AdvancedAction=0
MediaExt=.wmv
Mediaaction=0
PubKey=diverting-site-key
)",
                            0, "diverting-site-key"};
// PassMode=0 takes the token from the cookie and ignores the query
// (media_cookie_mode_ignores_query). PlayOnline=0 lets the cookie cases pass without a player
// agent.
const CaseConfig kCookieTokens{
    "[KAVRO]\nPassMode=0\nPubKey=k\nEncryptMode=2\nMediaExt=.wmv\n"
    "PlayOnline=0\n",
    2, "k"};
// One config per EncryptMode, each with only an advanced class, so every token case lands on the
// advanced steps. Mode 0 binds the token to the client address: {OTHER} is refused.
const CaseConfig kMode0{"[KAVRO]\nPubKey=zero\nEncryptMode=0\nAdvancedExt=.zip\n", 0, "zero"};
// Mode 1 does not bind the address, since {OTHER} passes, but the previous minute's token is
// stale.
const CaseConfig kMode1{"[KAVRO]\nPubKey=one\nEncryptMode=1\nAdvancedExt=.zip\n", 1, "one"};
// Mode 3 binds the address like mode 0 (mode3_other_address).
const CaseConfig kMode3{"[KAVRO]\nPubKey=three\nEncryptMode=3\nAdvancedExt=.zip\n", 3, "three"};
// Mode 4 refuses even the current token (mode4_nothing_valid).
const CaseConfig kMode4{"[KAVRO]\nPubKey=four\nEncryptMode=4\nAdvancedExt=.zip\n", 4, "four"};
// PlayOnline=0 lets a browser agent fetch media that carries a valid token
// (media_play_online_off).
const CaseConfig kPlayOnlineOff{"[KAVRO]\nPubKey=p\nEncryptMode=0\nMediaExt=.wmv\nPlayOnline=0\n",
                                0, "p"};
// Fields that block_page_exact_bytes expects in the page exactly as written. PauseTime -1 appears
// as the Refresh delay, and Title and Alert are copied with no HTML escaping. Without AdHost, the
// frame source is the one shown in that case.
const CaseConfig kPageBytes{R"([KAVRO]
SuperExt=.exe
PauseTime=-1
Title=<b>Tom & Jerry</b>
Alert=Go away
RedirectUrl=http://example.test/
)",
                            0, "ruftal"};
// An AdHost with a port becomes the iframe's host in the page (block_page_own_ad_host).
const CaseConfig kAdHostOwn{"[KAVRO]\nSuperExt=.exe\nAdHost=ads.example.test:8080\n", 0, "ruftal"};
// An empty AdHost drops the iframe entirely, and PauseTime=0 gives a Refresh delay of 0
// (block_page_without_frame).
const CaseConfig kAdHostEmpty{"[KAVRO]\nSuperExt=.exe\nAdHost=\nPauseTime=0\n", 0, "ruftal"};
const CaseConfig kNoReferer{"[KAVRO]\nCommonExt=.jpg\nAllowNoReferer=1\n", 0, "ruftal"};
// Every key at its default. defaults_pass_everything shows that even ".exe" falls into no class.
const CaseConfig kDefaults{"; every key at its default\n[KAVRO]\n", 0, "ruftal"};
// TokenGrace=0 in mode 2: only the current minute's token is taken, so {STALE} (one minute back)
// and {AHEAD} (one ahead) are both refused.
const CaseConfig kGrace0{"[KAVRO]\nPubKey=g\nEncryptMode=2\nTokenGrace=0\nAdvancedExt=.zip\n", 2,
                         "g"};
const CaseConfig kGrace1{"[KAVRO]\nPubKey=g\nEncryptMode=2\nTokenGrace=1\nAdvancedExt=.zip\n", 2,
                         "g"};
// TokenGrace=2 in mode 1: {STALE2} passes, {STALE3} is expired.
const CaseConfig kGrace2Mode1{
    "[KAVRO]\nPubKey=g\nEncryptMode=1\nTokenGrace=2\nAdvancedExt=.zip\n", 1, "g"};
// TokenGrace=2 in mode 3, on a media class. A two-minute-old token passes for a player agent, but
// a browser is still refused as MediaNotPlayer.
const CaseConfig kGrace2Mode3{
    "[KAVRO]\nPubKey=g\nEncryptMode=3\nTokenGrace=2\nMediaExt=.wmv\n", 3, "g"};
// TokenGrace in mode 0 changes nothing the cases test: the current token passes and another
// address's token is still refused.
const CaseConfig kGraceMode0{"[KAVRO]\nPubKey=g\nEncryptMode=0\nTokenGrace=5\nAdvancedExt=.zip\n",
                             0, "g"};

using O = Outcome;
using S = PolicyStep;

// Signed links: PubKey signs, PubKeyOld is the key being rolled out.
#define SIGNED_KEYS "PubKey=new-key-0123456789\nPubKeyOld=old-key-0123456789\n"
// SignedLinks=1 with PubKey signing and PubKeyOld still accepted. The CaseConfig names both keys
// so {LINK|...} markers can sign with either. The mode field is 0, yet
// signed_timed_token_not_taken shows a timed token is refused here. PlayOnline=0 keeps the agent
// out of these cases.
const CaseConfig kSigned{"[KAVRO]\nSignedLinks=1\n" SIGNED_KEYS
                         "AdvancedExt=.zip\nMediaExt=.ts.m3u8\nPlayOnline=0\n",
                         0, "new-key-0123456789", "old-key-0123456789"};
// PlayOnline left at its default, so a browser agent with a valid signed link is refused as
// MediaNotPlayer.
const CaseConfig kSignedPlayers{"[KAVRO]\nSignedLinks=1\n" SIGNED_KEYS "MediaExt=.ts.m3u8\n", 0,
                                "new-key-0123456789", "old-key-0123456789"};
// TokenGrace=2 under signed links allows 120 seconds past expiry. A link expired 90 seconds ago
// passes, one expired 150 seconds ago is refused as token-expired.
const CaseConfig kSignedGrace{"[KAVRO]\nSignedLinks=1\nTokenGrace=2\n" SIGNED_KEYS
                              "AdvancedExt=.zip\n",
                              0, "new-key-0123456789", "old-key-0123456789"};
// Signed links read from the cookie (PassMode=0). A link in the query is ignored and reported as
// token-missing.
const CaseConfig kSignedCookie{"[KAVRO]\nSignedLinks=1\nPassMode=0\n" SIGNED_KEYS
                               "MediaExt=.ts.m3u8\nPlayOnline=0\n",
                               0, "new-key-0123456789", "old-key-0123456789"};
#undef SIGNED_KEYS
// A key being rolled out in the timed modes.
const CaseConfig kRollMode0{"[KAVRO]\nPubKey=new-zero\nPubKeyOld=old-zero\nAdvancedExt=.zip\n", 0,
                            "new-zero", "old-zero"};
// TokenGrace=1 makes {OLDSTALE}, a token one minute back under the retiring key, pass beside the
// new key's tokens. A token for another address is refused.
const CaseConfig kRollMode2{
    "[KAVRO]\nPubKey=new-two\nPubKeyOld=old-two\nEncryptMode=2\nTokenGrace=1\n"
    "AdvancedExt=.zip\n",
    2, "new-two", "old-two"};

// Fields a case leaves out take PolicyCase's defaults. A request field given as nullptr leaves
// that server variable unset, because BuildRequest skips it. Brace markers such as {TOKEN},
// {STALE2} or {LINK|seconds|scope|client|key} are replaced at build time. `expected` holds the
// diverted path or the exact bytes, and `reason` replaces the step's default reason in the note
// and header.
const PolicyCase kCases[] = {
    // Host gate.
    {.name = "host_other_name_not_examined",
     .config = &kSite,
     .host = "example.test",
     .path = "/srv/www/x.exe",
     .step = S::OtherHost},
    {.name = "host_address_not_examined",
     .config = &kSite,
     .host = "192.0.2.1",
     .path = "/srv/www/x.exe",
     .step = S::OtherHost},
    {.name = "host_case_insensitive",
     .config = &kSite,
     .host = "WWW.Example.Test",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "host_absent_not_examined",
     .config = &kSite,
     .host = nullptr,
     .path = "/srv/www/x.exe",
     .step = S::OtherHost},
    {.name = "host_with_port_is_examined",
     .config = &kSite,
     .host = "www.example.test:80",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "host_with_non_digit_port_not_examined",
     .config = &kSite,
     .host = "www.example.test:8x",
     .path = "/srv/www/x.exe",
     .step = S::OtherHost},
    {.name = "host_with_empty_port_is_examined",
     .config = &kSite,
     .host = "www.example.test:",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "host_with_trailing_dot_is_examined",
     .config = &kSite,
     .host = "www.example.test.",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "host_with_trailing_dot_and_port_is_examined",
     .config = &kSite,
     .host = "WWW.EXAMPLE.TEST.:8080",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "host_with_trailing_dot_and_empty_port_is_examined",
     .config = &kSite,
     .host = "www.example.test.:",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "host_with_two_trailing_dots_not_examined",
     .config = &kSite,
     .host = "www.example.test..",
     .path = "/srv/www/x.exe",
     .step = S::OtherHost},
    {.name = "host_with_dot_after_port_not_examined",
     .config = &kSite,
     .host = "www.example.test:80.",
     .path = "/srv/www/x.exe",
     .step = S::OtherHost},
    {.name = "host_with_leading_dot_not_examined",
     .config = &kSite,
     .host = ".www.example.test",
     .path = "/srv/www/x.exe",
     .step = S::OtherHost},
    {.name = "host_any_when_domain_empty",
     .config = &kAnyHost,
     .host = "anything.test",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "host_domain_written_with_port",
     .config = &kDomainWithPort,
     .host = "WWW.EXAMPLE.TEST:81",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "other_notification_passes",
     .config = &kSite,
     .path = "/srv/www/x.exe",
     .notificationType = SF_NOTIFY_PREPROC_HEADERS,
     .step = S::OtherNotification},

    // Friendly referers.
    {.name = "friend_exact",
     .config = &kSite,
     .referer = "http://www.friend.test/page",
     .path = "/srv/www/x.exe",
     .step = S::FriendlyReferer},
    {.name = "friend_by_containment",
     .config = &kSite,
     .referer = "http://friend.test/",
     .path = "/srv/www/x.exe",
     .step = S::FriendlyReferer},
    {.name = "friend_upper_case",
     .config = &kSite,
     .referer = "http://WWW.FRIEND.TEST",
     .path = "/srv/www/x.exe",
     .step = S::FriendlyReferer},
    {.name = "friend_over_https",
     .config = &kSite,
     .referer = "HTTPS://www.friend.test/p",
     .path = "/srv/www/x.exe",
     .step = S::FriendlyReferer},
    {.name = "friend_skips_security_checks",
     .config = &kSite,
     .referer = "http://www.friend.test/",
     .query = "<>",
     .path = "/srv/www/x.exe",
     .queryPadding = 500,
     .step = S::FriendlyReferer},
    // A friend's host is a whole name in the list, or its end after a dot:
    // a name found inside another is anyone's to register.
    {.name = "friend_inner_part_is_foreign",
     .config = &kSite,
     .referer = "http://iend.test/",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "friend_start_is_foreign",
     .config = &kSite,
     .referer = "http://www.friend/",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "friend_cut_short_is_foreign",
     .config = &kSite,
     .referer = "http://friend.te/",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "friend_single_letter_is_foreign",
     .config = &kSite,
     .referer = "http://e/",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "referer_empty_is_not_friendly",
     .config = &kSite,
     .referer = "",
     .path = "/srv/www/x.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},

    // Security checks.
    {.name = "query_of_100_bytes_passes",
     .config = &kSite,
     .query = "",
     .queryPadding = 100,
     .step = S::NoClass},
    {.name = "query_of_101_bytes_refused",
     .config = &kSite,
     .query = "",
     .queryPadding = 101,
     .outcome = O::LengthMessage,
     .step = S::QueryTooLong},
    {.name = "query_of_5000_bytes_refused",
     .config = &kSite,
     .query = "a=",
     .queryPadding = 5000,
     .outcome = O::LengthMessage,
     .step = S::QueryTooLong},
    {.name = "query_negative_limit_refuses_empty",
     .config = &kNegativeLength,
     .outcome = O::LengthMessage,
     .step = S::QueryTooLong},
    {.name = "query_bad_pair_refused",
     .config = &kSite,
     .query = "a=<>b",
     .outcome = O::CharacterMessage,
     .step = S::QueryHasBadChar},
    {.name = "query_lone_bracket_passes", .config = &kSite, .query = "a=<b>", .step = S::NoClass},
    {.name = "query_apostrophe_refused",
     .config = &kApostrophe,
     .query = "id=1'or'1",
     .outcome = O::CharacterMessage,
     .step = S::QueryHasBadChar},
    {.name = "query_checks_off",
     .config = &kSecurityOff,
     .query = "'",
     .queryPadding = 50,
     .step = S::NoClass},
    {.name = "query_checked_for_public_file",
     .config = &kSite,
     .query = "<>",
     .path = "/srv/www/public.rm",
     .outcome = O::CharacterMessage,
     .step = S::QueryHasBadChar},

    // Extension and public files.
    {.name = "no_extension_in_last_component",
     .config = &kSite,
     .path = "/srv/www/media.exe/movie",
     .step = S::NoExtension},
    {.name = "no_path_at_all", .config = &kSite, .path = "", .step = S::NoExtension},
    {.name = "public_file", .config = &kSite, .path = "/srv/www/public.rm", .step = S::PublicFile},
    {.name = "public_file_upper_case",
     .config = &kSite,
     .path = "/srv/www/PUBLIC.RM",
     .step = S::PublicFile},
    {.name = "path_ending_in_dot_takes_first_class_with_dot",
     .config = &kSite,
     .path = "/srv/www/movie.",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "no_class", .config = &kSite, .path = "/srv/www/notes.txt", .step = S::NoClass},
    // Names that Windows opens as another file are judged as that file too.
    {.name = "media_with_trailing_blank",
     .config = &kSite,
     .path = "/srv/www/film.wmv ",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-missing"},
    {.name = "media_as_data_stream",
     .config = &kSite,
     .path = "/srv/www/film.wmv::$DATA",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-missing"},
    {.name = "advanced_as_stream_with_blank",
     .config = &kSite,
     .path = "/srv/www/pack.zip . :x",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-missing"},
    {.name = "public_file_as_stream_is_judged",
     .config = &kSite,
     .path = "/srv/www/public.rm::$DATA",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-missing"},
    {.name = "stricter_opened_name_wins",
     .config = &kSite,
     .path = "/srv/www/x.exe:y.zip",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "stricter_written_name_wins",
     .config = &kSite,
     .path = "/srv/www/x.zip:y.exe",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "defaults_pass_everything",
     .config = &kDefaults,
     .path = "/srv/www/x.exe",
     .step = S::NoClass},

    // Super class.
    {.name = "super_block_page",
     .config = &kSite,
     .path = "/srv/www/setup.EXE",
     .outcome = O::BlockPage,
     .step = S::SuperClass},
    {.name = "super_diverted_keeps_case",
     .config = &kDiverting,
     .path = "/srv/www/Setup.ExE",
     .outcome = O::Diverted,
     .step = S::SuperClass,
     .expected = "KAVRO.ExE"},
    {.name = "super_diverted_under_trailing_blank",
     .config = &kDiverting,
     .path = "/srv/www/Setup.ExE ",
     .outcome = O::Diverted,
     .step = S::SuperClass,
     .expected = "KAVRO.ExE"},
    {.name = "block_page_exact_bytes",
     .config = &kPageBytes,
     .path = "/srv/www/x.exe",
     .outcome = O::Bytes,
     .step = S::SuperClass,
     .expected = "<html><head><meta http-equiv=\"Refresh\" content=\"-1;URL=http://example.test/"
                 "\" /><title><b>Tom & Jerry</b></title></head><body>Go away<p><iframe "
                 "height=200 width=560 frameborder=0 scrolling=No src=http://ads.qelmor.invalid"
                 "/guangg/guangg.asp></iframe></p></body></html>    "},
    {.name = "block_page_own_ad_host",
     .config = &kAdHostOwn,
     .path = "/srv/www/x.exe",
     .outcome = O::Bytes,
     .step = S::SuperClass,
     .expected = "<html><head><meta http-equiv=\"Refresh\" content=\"3;URL=http://localhost/"
                 "\" /><title></title></head><body><p><iframe height=200 width=560 frameborder=0 "
                 "scrolling=No src=http://ads.example.test:8080/guangg/guangg.asp></iframe></p>"
                 "</body></html>    "},
    {.name = "block_page_without_frame",
     .config = &kAdHostEmpty,
     .path = "/srv/www/x.exe",
     .outcome = O::Bytes,
     .step = S::SuperClass,
     .expected = "<html><head><meta http-equiv=\"Refresh\" content=\"0;URL=http://localhost/"
                 "\" /><title></title></head><body></body></html>    "},

    // Common class.
    {.name = "common_same_host",
     .config = &kSite,
     .referer = "http://www.example.test/a.html",
     .path = "/srv/www/a.jpg",
     .step = S::CommonSameHost},
    {.name = "common_same_host_other_case",
     .config = &kSite,
     .referer = "http://WWW.EXAMPLE.TEST/",
     .path = "/srv/www/a.GIF",
     .step = S::CommonSameHost},
    {.name = "common_same_host_https",
     .config = &kSite,
     .referer = "https://www.example.test/a.html",
     .path = "/srv/www/a.jpg",
     .step = S::CommonSameHost},
    {.name = "common_foreign_referer",
     .config = &kSite,
     .referer = "http://other.test/",
     .path = "/srv/www/a.jpg",
     .outcome = O::BlockPage,
     .step = S::CommonForeignReferer},
    {.name = "common_no_referer",
     .config = &kSite,
     .path = "/srv/www/a.jpg",
     .outcome = O::BlockPage,
     .step = S::CommonForeignReferer},
    {.name = "no_referer_allowed",
     .config = &kNoReferer,
     .path = "/srv/www/a.jpg",
     .step = S::CommonNoReferer},
    {.name = "empty_referer_allowed",
     .config = &kNoReferer,
     .referer = "",
     .path = "/srv/www/a.jpg",
     .step = S::CommonNoReferer},
    {.name = "no_referer_allowed_foreign_still_refused",
     .config = &kNoReferer,
     .referer = "http://other.test/",
     .path = "/srv/www/a.jpg",
     .outcome = O::BlockPage,
     .step = S::CommonForeignReferer},
    {.name = "no_referer_allowed_bare_scheme_refused",
     .config = &kNoReferer,
     .referer = "http://",
     .path = "/srv/www/a.jpg",
     .outcome = O::BlockPage,
     .step = S::CommonForeignReferer},
    {.name = "common_referer_port_differs",
     .config = &kSite,
     .referer = "http://www.example.test:81/page",
     .path = "/srv/www/a.jpg",
     .outcome = O::BlockPage,
     .step = S::CommonForeignReferer},
    // The host gate forgives a trailing dot; the common class compares the
    // referer with the host exactly as the client sent it.
    {.name = "common_trailing_dot_on_host_only",
     .config = &kSite,
     .host = "www.example.test.",
     .referer = "http://www.example.test/page",
     .path = "/srv/www/a.jpg",
     .outcome = O::BlockPage,
     .step = S::CommonForeignReferer},
    {.name = "common_trailing_dot_on_both",
     .config = &kSite,
     .host = "www.example.test.",
     .referer = "http://www.example.test./page",
     .path = "/srv/www/a.jpg",
     .step = S::CommonSameHost},
    {.name = "common_port_on_both",
     .config = &kSite,
     .host = "www.example.test:81",
     .referer = "http://www.example.test:81/page",
     .path = "/srv/www/a.jpg",
     .step = S::CommonSameHost},
    {.name = "common_by_containment",
     .config = &kSite,
     .referer = "http://evil.test/",
     .path = "/srv/www/a.jp",
     .outcome = O::BlockPage,
     .step = S::CommonForeignReferer},
    {.name = "common_diverted",
     .config = &kDiverting,
     .host = "a.test",
     .referer = "http://b.test/",
     .path = "/srv/www/pic.jpg",
     .outcome = O::Diverted,
     .step = S::CommonForeignReferer,
     .expected = "KAVRO.jpg"},

    // Advanced class, EncryptMode 2.
    {.name = "advanced_valid_token",
     .config = &kSite,
     .query = "a=1&kavro={TOKEN}&b=2",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "advanced_lower_case_token",
     .config = &kSite,
     .query = "kavro={token}",
     .path = "/srv/www/f.ZIP",
     .step = S::AdvancedValidToken},
    {.name = "advanced_mixed_case_name",
     .config = &kSite,
     .query = "KaVrO={TOKEN}",
     .path = "/srv/www/f.rar",
     .step = S::AdvancedValidToken},
    {.name = "advanced_name_at_end_of_longer_name",
     .config = &kSite,
     .query = "xkavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "advanced_stale_token",
     .config = &kSite,
     .query = "kavro={STALE}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-expired"},
    {.name = "advanced_other_address",
     .config = &kSite,
     .query = "kavro={OTHER}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},
    {.name = "advanced_no_token",
     .config = &kSite,
     .query = "a=1",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-missing"},
    {.name = "advanced_token_in_cookie_ignored",
     .config = &kSite,
     .cookie = "kavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-missing"},
    {.name = "advanced_diverted",
     .config = &kDiverting,
     .path = "/srv/www/f.zip",
     .outcome = O::Diverted,
     .step = S::AdvancedInvalidToken,
     .expected = "KAVRO.zip",
     .reason = "token-missing"},

    // Other token modes.
    {.name = "mode0_valid",
     .config = &kMode0,
     .query = "kavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "mode0_other_address",
     .config = &kMode0,
     .query = "kavro={OTHER}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},
    {.name = "mode1_valid",
     .config = &kMode1,
     .query = "kavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "mode1_ignores_address",
     .config = &kMode1,
     .query = "kavro={OTHER}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "mode1_stale",
     .config = &kMode1,
     .query = "kavro={STALE}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-expired"},
    {.name = "mode3_valid",
     .config = &kMode3,
     .query = "kavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "mode3_other_address",
     .config = &kMode3,
     .query = "kavro={OTHER}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},
    {.name = "mode4_nothing_valid",
     .config = &kMode4,
     .query = "kavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},

    // Minutes of grace: the tokens of that many minutes before the current
    // one are taken too, and no older ones.
    {.name = "grace0_previous_minute_expired",
     .config = &kGrace0,
     .query = "kavro={STALE}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-expired"},
    {.name = "grace1_current_minute",
     .config = &kGrace1,
     .query = "kavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "grace1_previous_minute",
     .config = &kGrace1,
     .query = "kavro={STALE}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "grace1_two_minutes_before_expired",
     .config = &kGrace1,
     .query = "kavro={STALE2}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-expired"},
    {.name = "grace1_previous_minute_of_another_address",
     .config = &kGrace1,
     .address = "10.9.9.9",
     .query = "kavro={STALE}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "grace0_next_minute_refused",
     .config = &kGrace0,
     .query = "kavro={AHEAD}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},
    {.name = "grace1_next_minute_of_a_page_server_ahead",
     .config = &kGrace1,
     .query = "kavro={AHEAD}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "grace1_two_minutes_ahead_refused",
     .config = &kGrace1,
     .query = "kavro={AHEAD2}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},
    {.name = "grace1_other_address",
     .config = &kGrace1,
     .query = "kavro={OTHER}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},
    {.name = "grace2_mode1_two_minutes_before",
     .config = &kGrace2Mode1,
     .query = "kavro={STALE2}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "grace2_mode1_three_minutes_before_expired",
     .config = &kGrace2Mode1,
     .query = "kavro={STALE3}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-expired"},
    {.name = "grace2_mode3_media_two_minutes_before",
     .config = &kGrace2Mode3,
     .query = "kavro={STALE2}",
     .agent = "NSPlayer/12",
     .path = "/srv/www/m.wmv",
     .step = S::MediaValidToken},
    {.name = "grace2_mode3_media_browser_refused",
     .config = &kGrace2Mode3,
     .query = "kavro={STALE2}",
     .agent = "Mozilla/5.0",
     .path = "/srv/www/m.wmv",
     .outcome = O::BlockPage,
     .step = S::MediaNotPlayer},
    {.name = "grace_mode0_unchanged",
     .config = &kGraceMode0,
     .query = "kavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "grace_mode0_other_address_invalid",
     .config = &kGraceMode0,
     .query = "kavro={OTHER}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},

    // Media class.
    {.name = "media_valid_player",
     .config = &kSite,
     .query = "kavro={TOKEN}",
     .agent = "NSPlayer/9.0",
     .path = "/srv/www/m.wmv",
     .step = S::MediaValidToken},
    {.name = "media_valid_flash",
     .config = &kSite,
     .query = "kavro={TOKEN}",
     .agent = "Shockwave Flash",
     .path = "/srv/www/m.rmvb",
     .step = S::MediaValidToken},
    {.name = "media_valid_browser_refused",
     .config = &kSite,
     .query = "kavro={TOKEN}",
     .agent = "Mozilla/5.0",
     .path = "/srv/www/m.wmv",
     .outcome = O::BlockPage,
     .step = S::MediaNotPlayer},
    {.name = "media_lower_case_rma_not_player",
     .config = &kSite,
     .query = "kavro={TOKEN}",
     .agent = "rma",
     .path = "/srv/www/m.wmv",
     .outcome = O::BlockPage,
     .step = S::MediaNotPlayer},
    {.name = "media_invalid_token_player",
     .config = &kSite,
     .query = "kavro={STALE}",
     .agent = "RMA/1.0",
     .path = "/srv/www/m.wmv",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-expired"},
    {.name = "media_by_containment",
     .config = &kSite,
     .query = "kavro={TOKEN}",
     .agent = "NSPlayer",
     .path = "/srv/www/m.rm",
     .step = S::MediaValidToken},
    {.name = "media_play_online_off",
     .config = &kPlayOnlineOff,
     .query = "kavro={TOKEN}",
     .agent = "Mozilla/5.0",
     .path = "/srv/www/m.wmv",
     .step = S::MediaValidToken},
    // The path fits the server's buffer (9 bytes: "C:\m.wmv" on Windows), the
    // replacement "KAVRO.wmv" does not.
    {.name = "media_diverted_into_allocated_path",
     .config = &kDiverting,
     .path = "/m.wmv",
     .pathBufferSize = 9,
     .outcome = O::Diverted,
     .step = S::MediaInvalidToken,
     .expected = "KAVRO.wmv",
     .reason = "token-missing"},
    {.name = "media_cookie_token",
     .config = &kCookieTokens,
     .cookie = "id=7; kavro={TOKEN}",
     .path = "/srv/www/m.wmv",
     .step = S::MediaValidToken},
    {.name = "media_cookie_mode_ignores_query",
     .config = &kCookieTokens,
     .query = "kavro={TOKEN}",
     .path = "/srv/www/m.wmv",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-missing"},
    {.name = "media_token_in_5000_byte_cookie",
     .config = &kCookieTokens,
     .cookie = "; kavro={TOKEN}",
     .path = "/srv/www/m.wmv",
     .cookiePadding = 5000,
     .step = S::MediaValidToken},
    // Signed links. The path is the file the server maps, the url what the
    // client asked for, which the scope covers.
    {.name = "signed_folder_scope",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/media/film/||new-key-0123456789}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .step = S::MediaValidToken},
    {.name = "signed_folder_scope_deep_and_advanced",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/media/||new-key-0123456789}",
     .path = "/srv/www/media/film/extra/pack.zip",
     .url = "/media/film/extra/pack.zip",
     .step = S::AdvancedValidToken},
    {.name = "signed_exact_path",
     .config = &kSigned,
     .query = "a=1&kavro={LINK|3600|/media/film/index.m3u8||new-key-0123456789}&b=2",
     .path = "/srv/www/media/film/index.m3u8",
     .url = "/media/film/index.m3u8",
     .step = S::MediaValidToken},
    {.name = "signed_exact_path_other_file",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/media/film/seg2.ts||new-key-0123456789}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-out-of-scope"},
    {.name = "signed_scope_sibling_folder",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/media/film/||new-key-0123456789}",
     .path = "/srv/www/media/film2/seg1.ts",
     .url = "/media/film2/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-out-of-scope"},
    {.name = "signed_scope_without_slash_is_one_path",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/media/film||new-key-0123456789}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-out-of-scope"},
    {.name = "signed_scope_case_matters",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/media/film/||new-key-0123456789}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/Media/Film/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-out-of-scope"},
    // The file is judged, the url scoped: a server that mapped another
    // path than the one asked for is held to the one asked for.
    {.name = "signed_scope_checks_the_url_not_the_file",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/media/film/||new-key-0123456789}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/other/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-out-of-scope"},
    {.name = "signed_expired",
     .config = &kSigned,
     .query = "kavro={LINK|-5|/media/film/||new-key-0123456789}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-expired"},
    {.name = "signed_expired_within_grace",
     .config = &kSignedGrace,
     .query = "kavro={LINK|-90|/f.zip||new-key-0123456789}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "signed_expired_past_grace",
     .config = &kSignedGrace,
     .query = "kavro={LINK|-150|/f.zip||new-key-0123456789}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-expired"},
    {.name = "signed_old_key",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/media/film/||old-key-0123456789}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .step = S::MediaValidToken},
    {.name = "signed_unknown_key",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/media/film/||another-key-01234}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-unknown-key"},
    {.name = "signed_expiry_moved_after_signing",
     .config = &kSigned,
     .query = "kavro={BADLINK|3600|/media/film/||new-key-0123456789}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken},
    {.name = "signed_malformed",
     .config = &kSigned,
     .query = "kavro=1.99999999999.L21lZGlhLw..00000000.AAAA",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken},
    {.name = "signed_timed_token_not_taken",
     .config = &kSigned,
     .query = "kavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},
    {.name = "signed_missing",
     .config = &kSigned,
     .query = "film=1",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-missing"},
    {.name = "signed_bound_exact",
     .config = &kSigned,
     .query = "kavro={LINK|3600|/f.zip|192.0.2.10|new-key-0123456789}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "signed_bound_prefix",
     .config = &kSigned,
     .address = "192.0.2.77",
     .query = "kavro={LINK|3600|/f.zip|192.0.2.0/24|new-key-0123456789}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "signed_bound_other_address",
     .config = &kSigned,
     .address = "192.0.3.77",
     .query = "kavro={LINK|3600|/f.zip|192.0.2.0/24|new-key-0123456789}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-other-address"},
    {.name = "signed_bound_v6_prefix",
     .config = &kSigned,
     .address = "2001:db8:1:2:a:b:c:d",
     .query = "kavro={LINK|3600|/f.zip|2001:db8:1:2::/64|new-key-0123456789}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "signed_bound_v6_other_prefix",
     .config = &kSigned,
     .address = "2001:db8:1:3::d",
     .query = "kavro={LINK|3600|/f.zip|2001:db8:1:2::/64|new-key-0123456789}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-other-address"},
    {.name = "signed_bound_mapped_client",
     .config = &kSigned,
     .address = "::ffff:192.0.2.10",
     .query = "kavro={LINK|3600|/f.zip|192.0.2.0/24|new-key-0123456789}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "signed_bound_unreadable_address",
     .config = &kSigned,
     .address = "unknown",
     .query = "kavro={LINK|3600|/f.zip|192.0.2.0/24|new-key-0123456789}",
     .path = "/srv/www/f.zip",
     .url = "/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken,
     .reason = "token-other-address"},
    {.name = "signed_media_browser_refused_with_play_online",
     .config = &kSignedPlayers,
     .query = "kavro={LINK|3600|/media/film/||new-key-0123456789}",
     .agent = "Mozilla/5.0",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaNotPlayer},
    {.name = "signed_in_cookie",
     .config = &kSignedCookie,
     .cookie = "id=7; kavro={LINK|3600|/media/film/||new-key-0123456789}; theme=dark",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .step = S::MediaValidToken},
    {.name = "signed_cookie_mode_ignores_query",
     .config = &kSignedCookie,
     .query = "kavro={LINK|3600|/media/film/||new-key-0123456789}",
     .path = "/srv/www/media/film/seg1.ts",
     .url = "/media/film/seg1.ts",
     .outcome = O::BlockPage,
     .step = S::MediaInvalidToken,
     .reason = "token-missing"},

    // A key rolled in the timed modes: the retiring key's tokens pass
    // beside the new key's.
    {.name = "roll_mode0_old_key",
     .config = &kRollMode0,
     .query = "kavro={OLD}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "roll_mode0_new_key",
     .config = &kRollMode0,
     .query = "kavro={TOKEN}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "roll_mode2_old_key",
     .config = &kRollMode2,
     .query = "kavro={OLD}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "roll_mode2_old_key_previous_minute",
     .config = &kRollMode2,
     .query = "kavro={OLDSTALE}",
     .path = "/srv/www/f.zip",
     .step = S::AdvancedValidToken},
    {.name = "roll_mode2_other_key_refused",
     .config = &kRollMode2,
     .query = "kavro={OTHER}",
     .path = "/srv/www/f.zip",
     .outcome = O::BlockPage,
     .step = S::AdvancedInvalidToken},
};

// After each replacement the search resumes past the inserted value, so a value that contains the
// marker is not replaced again and the loop ends.
void ReplaceAll(std::string& text, const std::string& marker, const std::string& value) {
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

// Lower-cases ASCII only, by adding 32 ('A' is 65, 'a' is 97). Every other byte is left as it is,
// whatever the locale.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; });
    return text;
}

// {LINK|seconds|scope|client|key} and {BADLINK|...}, signed now.
void ResolveLinks(std::string& text) {
    // Each marker is searched again from the start of the text, since every replacement removes
    // the marker it found. All {LINK| markers are resolved before any {BADLINK|.
    for (const std::string marker : {"{LINK|", "{BADLINK|"}) {
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
            // A marker runs to the first '}' after it. Its fields are split at '|' up to that
            // brace.
            const size_t end = text.find('}', at);
            std::vector<std::string> parts;
            for (size_t from = at + marker.size();;) {
                const size_t bar = text.find('|', from);
                // A bar beyond the closing brace belongs to later text, so the last field ends at
                // the brace. "{LINK|3600|/f.zip||k}" gives "3600", "/f.zip", "" and "k": seconds,
                // scope, client, key.
                if (bar == std::string::npos || bar > end) {
                    parts.push_back(text.substr(from, end - from));
                    break;
                }
                parts.push_back(text.substr(from, bar - from));
                from = bar + 1;
            }
            // The expiry is the current time plus the signed offset, so -5 gives a link that
            // expired five seconds ago. A marker with fewer than four fields, or a non-numeric
            // offset, throws rather than producing a link.
            const int64_t expires = int64_t(std::time(nullptr)) + std::stoll(parts.at(0));
            std::string link = OracleSignedLink(parts.at(3), expires, parts.at(1), parts.at(2));
            // A BADLINK keeps the MAC signed over the true expiry but shows expiry plus one. The
            // digits right after the leading "1." are overwritten, e.g. "1.500." becomes "1.501.",
            // so the signature no longer matches.
            if (marker == "{BADLINK|") {
                const std::string digits = std::to_string(expires);
                link.replace(2, digits.size(), std::to_string(expires + 1));
            }
            // Replaces the whole marker, braces included, with the finished link.
            text.replace(at, end + 1 - at, link);
        }
    }
}

// Text without '{' is returned as is, and the host is never asked for a token.
std::string Resolve(const char* text, const PolicyCase& c, const CaseHost& host) {
    std::string resolved = text;
    if (resolved.find('{') == std::string::npos) return resolved;
    const int mode = c.config->mode;
    const std::string key = c.config->key;
    // host.token's last argument is the minute offset from now: 0 is current, -1 is {STALE}, -2 is
    // {STALE2}, +1 is {AHEAD}. Because ReplaceAll matches exactly, "{STALE}" never matches inside
    // "{STALE2}".
    const std::string token = host.token(mode, key, c.address, 0);
    ReplaceAll(resolved, "{TOKEN}", token);
    ReplaceAll(resolved, "{token}", Lower(token));
    ReplaceAll(resolved, "{STALE}", host.token(mode, key, c.address, -1));
    ReplaceAll(resolved, "{STALE2}", host.token(mode, key, c.address, -2));
    ReplaceAll(resolved, "{STALE3}", host.token(mode, key, c.address, -3));
    ReplaceAll(resolved, "{AHEAD}", host.token(mode, key, c.address, 1));
    ReplaceAll(resolved, "{AHEAD2}", host.token(mode, key, c.address, 2));
    ReplaceAll(resolved, "{OTHER}", host.token(mode, key, "10.9.9.9", 0));
    // {OLD} and {OLDSTALE} are filled only when the config names an old key. Otherwise they stay
    // in the text literally.
    if (c.config->oldKey != nullptr) {
        ReplaceAll(resolved, "{OLD}", host.token(mode, c.config->oldKey, c.address, 0));
        ReplaceAll(resolved, "{OLDSTALE}", host.token(mode, c.config->oldKey, c.address, -1));
    }
    // Signed links are resolved last, after all timed-token markers.
    ResolveLinks(resolved);
    return resolved;
}

// On a Windows host, slashes become backslashes and "C:" is prefixed. "/m.wmv" becomes "C:\m.wmv",
// 8 bytes, or 9 with its terminating zero, which is why media_diverted_into_allocated_path
// announces a 9-byte buffer. An empty path stays empty.
std::string NativePath(std::string path, bool windows) {
    if (windows) {
        std::replace(path.begin(), path.end(), '/', '\\');
        if (!path.empty()) path = "C:" + path;
    }
    return path;
}

// Shortens long output in failure messages to its first 120 bytes plus its size. A 5000-byte write
// shows as 120 bytes followed by "...(5000)".
std::string Describe(const std::string& text) {
    return text.size() > 120 ? text.substr(0, 120) + "...(" + std::to_string(text.size()) + ")"
                             : text;
}

// Returns an empty string when the case's outcome holds, otherwise a short description of the
// first mismatch. A pass must return the next-notification status, every other outcome, diversion
// included, the finished status.
std::string CheckOutcome(const PolicyCase& c, const FakeRequest& request, uint32_t status,
                         const std::string& originalPath) {
    const bool pass = c.outcome == Outcome::Pass;
    const uint32_t wanted = pass ? SF_STATUS_REQ_NEXT_NOTIFICATION : SF_STATUS_REQ_FINISHED;
    if (status != wanted) return "status " + std::to_string(status);
    const bool diverted = c.outcome == Outcome::Diverted;
    // The physical path must change exactly when a diversion is expected. A pass or refusal that
    // rewrote the path fails here.
    if (diverted != (request.finalPath != originalPath)) {
        return "physical path became '" + request.finalPath + "'";
    }
    // A diversion must produce exactly the expected path, e.g. "KAVRO.ExE" with the requested
    // extension's case kept.
    if (diverted && request.finalPath != c.expected) {
        return "diverted to '" + request.finalPath + "'";
    }
    const std::string& w = request.written;
    switch (c.outcome) {
        case Outcome::Pass:
        case Outcome::Diverted:
            // A pass or a diversion must write nothing to the client.
            if (request.writeCalls != 0) return "wrote '" + Describe(w) + "'";
            break;
        case Outcome::BlockPage: {
            // The block page is checked only by its fixed start and end, since its middle depends
            // on the config. Cases that need every byte use Outcome::Bytes instead.
            const std::string head = "<html><head><meta http-equiv=\"Refresh\" content=\"";
            const std::string tail = "</html>    ";
            if (w.rfind(head, 0) != 0 || w.size() < tail.size() ||
                w.compare(w.size() - tail.size(), tail.size(), tail) != 0) {
                return "wrote '" + Describe(w) + "' instead of the block page";
            }
            break;
        }
        case Outcome::LengthMessage:
            if (w != kExpectedLengthMessage) return "wrote '" + Describe(w) + "'";
            break;
        case Outcome::CharacterMessage:
            if (w != kExpectedCharacterMessage) return "wrote '" + Describe(w) + "'";
            break;
        case Outcome::Bytes:
            if (w != c.expected) return "wrote '" + Describe(w) + "'";
            break;
    }
    // Any accepted output must come in a single WriteClient call.
    if (request.writeCalls > 1) return "wrote in " + std::to_string(request.writeCalls) + " calls";
    return {};
}

}  // namespace

// A view of the static table, valid for the whole run.
std::span<const PolicyCase> AllPolicyCases() {
    return kCases;
}

FakeRequest BuildRequest(const PolicyCase& c, const CaseHost& host) {
    FakeRequest request;
    // Each non-null field is resolved and stored under its server variable name. A null field
    // leaves the variable absent, as if the client had not sent that header.
    auto set = [&](const char* name, const char* value) {
        if (value != nullptr) request.variables[name] = Resolve(value, c, host);
    };
    set("HTTP_HOST", c.host);
    set("HTTP_REFERER", c.referer);
    set("REMOTE_ADDR", c.address);
    set("QUERY_STRING", c.query);
    set("HTTP_COOKIE", c.cookie);
    set("HTTP_USER_AGENT", c.agent);
    // Padding is appended to the query: query "" with padding 101 gives 101 bytes, one past
    // kSite's UrlLength of 100. operator[] creates the variable if the case set no query.
    if (c.queryPadding > 0) request.variables["QUERY_STRING"] += std::string(c.queryPadding, 'q');
    // Cookie padding goes in front, so the token stays at the end. 5000 bytes of 'c' followed by
    // "; kavro=..." puts it thousands of bytes into the value.
    if (c.cookiePadding > 0) {
        request.variables["HTTP_COOKIE"].insert(0, std::string(c.cookiePadding, 'c'));
    }
    // The path is written in the host's own form, so cases can state paths with forward slashes.
    request.physicalPath = NativePath(c.path, host.windowsPaths);
    request.url = c.url;
    request.pathBufferSize = c.pathBufferSize;
    request.notificationType = c.notificationType;
    return request;
}

namespace {

// Written out here rather than taken from the filter, so that a renamed or
// misplaced code shows.
std::string ExpectedReason(const PolicyCase& c) {
    // A reason given by the case wins, as for token-missing or token-expired. A step with no
    // reason here yields a text that no note can carry, so CheckNote reports it.
    if (c.reason != nullptr) return c.reason;
    switch (c.step) {
        case PolicyStep::QueryTooLong:
            return "query-too-long";
        case PolicyStep::QueryHasBadChar:
            return "query-bad-text";
        case PolicyStep::SuperClass:
            return "super-class";
        case PolicyStep::CommonForeignReferer:
            return "foreign-referer";
        case PolicyStep::AdvancedInvalidToken:
        case PolicyStep::MediaInvalidToken:
            // Both token steps default to the general token-invalid. Cases that expect a more
            // exact reason set it themselves.
            return "token-invalid";
        case PolicyStep::MediaNotPlayer:
            return "not-player-agent";
        case PolicyStep::OtherHost:
            return "other-host";
        case PolicyStep::OtherNotification:
            return "other-notification";
        case PolicyStep::FriendlyReferer:
            return "friendly-referer";
        case PolicyStep::NoExtension:
            return "no-extension";
        case PolicyStep::PublicFile:
            return "public-file";
        case PolicyStep::CommonSameHost:
            return "same-host-referer";
        case PolicyStep::CommonNoReferer:
            return "no-referer";
        case PolicyStep::AdvancedValidToken:
        case PolicyStep::MediaValidToken:
            return "token-valid";
        case PolicyStep::NoClass:
            return "no-class";
        default:
            return "no reason for step " + std::string(PolicyStepName(c.step));
    }
}

// The class a decision note names, written out here too.
uint32_t ExpectedClass(PolicyStep step) {
    // Only the steps reached after a file is classified, plus OtherHost, have their own class.
    // Friendly referer, public file, no extension, no class and other notification all expect
    // QELMOR_CLASS_NONE.
    switch (step) {
        case PolicyStep::OtherHost:
            return QELMOR_CLASS_OTHER_HOST;
        case PolicyStep::SuperClass:
            return QELMOR_CLASS_SUPER;
        case PolicyStep::CommonSameHost:
        case PolicyStep::CommonNoReferer:
        case PolicyStep::CommonForeignReferer:
            return QELMOR_CLASS_COMMON;
        case PolicyStep::AdvancedValidToken:
        case PolicyStep::AdvancedInvalidToken:
            return QELMOR_CLASS_ADVANCED;
        case PolicyStep::MediaValidToken:
        case PolicyStep::MediaNotPlayer:
        case PolicyStep::MediaInvalidToken:
            return QELMOR_CLASS_MEDIA;
        default:
            return QELMOR_CLASS_NONE;
    }
}

// The one note of the decision: its class, its result, and its reason,
// which for a timed token that expired is only looked for when the reason
// is asked for.
std::string CheckNote(const PolicyCase& c, const FakeRequest& request, bool reasonAsked) {
    // Each decision must send exactly one note, whether the request passed or not.
    if (request.notes.size() != 1) {
        return "sent " + std::to_string(request.notes.size()) + " decision notes";
    }
    const FakeRequest::Note& note = request.notes.front();
    std::string reason = ExpectedReason(c);
    // A timed token that expired is reported as token-expired only when a reason is asked for, and
    // as token-invalid otherwise. Under signed links the exact reason is always expected. Signed
    // configs are recognised by the literal "SignedLinks=1" in their text.
    const bool signedLinks = std::string(c.config->ini).find("SignedLinks=1") != std::string::npos;
    if (!reasonAsked && !signedLinks && reason == "token-expired") reason = "token-invalid";
    // A note's size must equal QELMOR_DECISION_NOTE's, so the host can tell which note layout it
    // got.
    if (note.size != sizeof(QELMOR_DECISION_NOTE)) return "a note of the wrong size";
    if (note.passed != (c.outcome == Outcome::Pass)) return "a note of the other result";
    if (note.fileClass != ExpectedClass(c.step)) {
        return "a note of class " + std::to_string(note.fileClass);
    }
    if (note.reason != reason) return "a note saying '" + note.reason + "', not '" + reason + "'";
    // With ReasonHeader or ReasonLog on, the flags must be exactly QELMOR_NOTE_LOG_REASON. With
    // neither, they must be anything else.
    if ((note.flags == QELMOR_NOTE_LOG_REASON) != reasonAsked) return "a note of other flags";
    return {};
}

// The case's KAVRO.ini with ReasonHeader turned on, in its [KAVRO] section.
// The case's KAVRO.ini with `line` ("ReasonHeader=1\n") first in its
// [KAVRO] section.
std::string WithSetting(const std::string& ini, const std::string& line) {
    // Inserts `line` right after the first "[KAVRO]\n", so "[KAVRO]\nSuperExt=.exe\n" becomes
    // "[KAVRO]\nReasonLog=1\nSuperExt=.exe\n". A leading comment line, as in kSite, stays in
    // front. Text without the section gets a new section header and the line in front.
    const std::string section = "[KAVRO]\n";
    const size_t at = ini.find(section);
    if (at == std::string::npos) return section + line + ini;
    std::string changed = ini;
    changed.insert(at + section.size(), line);
    return changed;
}

// How a case's reason is asked for.
enum class Reasons { NotAsked, InTheHeader, InTheLog };

std::string RunOnce(const PolicyCase& c, const CaseHost& host, Reasons reasons) {
    const bool reasonHeader = reasons == Reasons::InTheHeader;
    // A token case computed in one minute and decided in the next is not a
    // fault; run it again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Tokens depend on the minute, so the minute is read before the request is built. If it
        // differs after the run, the tokens may belong to the previous minute and the case is
        // built and run again, up to three times.
        const int minuteBefore = host.minuteOfDay();
        FakeRequest request = BuildRequest(c, host);
        std::optional<PolicyStep> step;
        const uint32_t status = host.run(request, step);
        if (host.minuteOfDay() != minuteBefore) continue;
        // The case's own input path is the baseline, so any rewrite by the filter shows as a
        // change.
        std::string failure = CheckOutcome(c, request, status, request.physicalPath);
        // The step is compared only when the host reported one. An empty optional skips this check
        // but not the others.
        if (failure.empty() && step && *step != c.step) {
            failure = std::string("decided by '") + PolicyStepName(*step) + "', expected '" +
                      PolicyStepName(c.step) + "'";
        }
        // The note is checked only after outcome and step agree, so the first mismatch is the one
        // returned.
        if (failure.empty()) failure = CheckNote(c, request, reasons != Reasons::NotAsked);
        if (!failure.empty()) return failure;
        // With ReasonHeader, every refusal or diversion must add exactly one header naming the
        // case's reason, and a pass adds none. Without it nothing may be added. The reason asked
        // for is never demoted to token-invalid here.
        const std::string header = reasonHeader && c.outcome != Outcome::Pass
                                       ? "X-Qelmor-Reason: " + ExpectedReason(c) + "\r\n"
                                       : "";
        if (request.addedHeaders != header) {
            return std::string(reasonHeader ? "with" : "without") + " ReasonHeader, added '" +
                   request.addedHeaders + "', expected '" + header + "'";
        }
        return {};
    }
    // Three runs that each crossed a minute boundary are reported, rather than judged on tokens
    // from the wrong minute.
    return "the minute changed during every attempt";
}

}  // namespace

// Every case three times: as configured, where a refusal adds no header;
// with ReasonHeader on, where it adds exactly its reason and a pass adds
// none; and with ReasonLog on, where the server's note has the reason and
// the client nothing.
std::string RunPolicyCase(const PolicyCase& c, const CaseHost& host) {
    // configure must come before each run, since every run reads the configuration registered
    // last. The three runs go in order plain, ReasonHeader, ReasonLog, and the first failure is
    // returned, prefixed with the setting that was on.
    if (!host.configure(c.config->ini)) return "could not register the configuration";
    std::string failure = RunOnce(c, host, Reasons::NotAsked);
    if (!failure.empty()) return failure;
    if (!host.configure(WithSetting(c.config->ini, "ReasonHeader=1\n"))) {
        return "could not register the configuration with ReasonHeader";
    }
    failure = RunOnce(c, host, Reasons::InTheHeader);
    if (!failure.empty()) return "with ReasonHeader: " + failure;
    if (!host.configure(WithSetting(c.config->ini, "ReasonLog=1\n"))) {
        return "could not register the configuration with ReasonLog";
    }
    failure = RunOnce(c, host, Reasons::InTheLog);
    return failure.empty() ? failure : "with ReasonLog: " + failure;
}

}  // namespace qelmor::testing
